/* A SQL script for dastrel: every statement ends with ^ (so a procedure body may hold ;), and the whole
   script is one transaction: if any statement fails, none of it stays applied.
   Run it:  dastrel -script networks.sql -database demo.fdb -username SYSDBA */

/* The demo's network: one autonomous network and the loopback subnet 127.0.0.0/29 the discovery sweeps. */
insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME, COMMENT)
  values (1, 'Demo network', 'made by examples/networks.sql')^
insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION)
  values (1, 1, null, '127.000.000.000', 29, 4)^

/* Two known hosts, so the report and the export have rows before any discovery ran. */
insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS, SHORT_IP_ADDRESS,
                       IP_VERSION, HOST_NAME, ADDRESS_TYPE)
  values (1, 1, '127.000.000.000', 29, '127.000.000.001', '127.0.0.1', 4, 'localhost', 'Server')^
insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS, SHORT_IP_ADDRESS,
                       IP_VERSION, HOST_NAME, ADDRESS_TYPE)
  values (1, 1, '127.000.000.000', 29, '127.000.000.002', '127.0.0.2', 4, 'printer.demo.test', 'Printer')^

/* A procedure: its body holds ; and ends with ^. */
create procedure ADDRESS_COUNT returns (N integer) as
begin
  select count(*) from ADDRESSES into :N;
  suspend;
end^
