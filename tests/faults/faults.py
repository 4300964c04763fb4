#!/usr/bin/python3
"""The fault matrix: the real dastrel running every kind of job (a SQL script, a zipped backup with test restore,
a query collection's report to PDF and export to CSV, a host discovery of loopback addresses) against the embedded
engine and the private test server, under every fault: SIGTERM, SIGINT and SIGHUP at several moments of the run,
a console reader that goes away (SIGPIPE), SIGKILL followed by a second run, signals ignored from the start, the
server paused and killed, a full output folder, TMPDIR and database folder, a thread limit, and a disk that turns
slow as the stop comes (the engine's page writes then take as long as on a machine busy with other work).

Every cell is checked against one table of invariants (INVARIANTS below) and printed as one line; the summary line
is "N passed, N failed". Each run gets a private FIREBIRD_LOCK, TMPDIR, XDG folders and working folder, so a
process that dies holding the engine's shared memory cannot hang anyone else.

Peers: the private server of tests/harness/services.d/firebird.sh (TARNEL_TEST_FB_* in the environment; without
it the server cells are skipped) and an SMTP sink (aiosmtpd) of its own. Full disks (tmpfs mounts) and the thread
limit (a throwaway user) need root; without it those cells are skipped.

  faults.py --bin build/bin --password-tool build/tests/tnl-faults-password
            [--preload build/tests/tnl-faults-preload.so] [--representative] [-k REGEX]
            [--jobs N] [--list] [--keep]
"""
import argparse
import concurrent.futures
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SCHEMA = os.path.join(SOURCE_DIR, 'tests', 'fixtures', 'product_schema.sql')

HANG_LIMIT = 8.0          # seconds a run may take to end after its fault; the stop itself has two
ENGINE_WRITE_LIMIT = 8.0  # more for an embedded run: its engine may take up to ten seconds, not two, to write its pages
SLOW_DISK_BUFFERS = 256   # the slow-disk cell's page cache: what its engine has to write stays the same anywhere
PHASE_LIMIT = 180.0       # seconds to reach the phase a fault is meant for
RUN_LIMIT = 120.0         # seconds a whole run may take (a few times its length on a loaded machine)
PAUSE_SECONDS = 4.0       # how long a paused server stays paused when nobody stops the run
SLOW_WRITE_MS = 12        # what a slow disk adds to each of the engine's page writes once the stop has come
CONSOLE_LINE = re.compile(r'^[^\t]+:\d{3}\t(.*)$')
# A job that mails its outcome reports the mail after it: the line that tells comes before these (a stop may still
# come during the mail).
MAIL_START = re.compile(r'(?i)^(generating email|sending email\.*)$')
STOP_LINE = re.compile(r'^Stopped by (SIGTERM|SIGINT|SIGHUP)\.$')
ERROR_LINE = re.compile(r'(?i)error|fail|cannot|could not|unable|not written|lost|no space|refused|exception|'
                        r'shutdown|unavailable|timed? ?out|abort|stopped|invalid|denied|not found')
# The one line with which a run says it removed what a killed run of the same job left.
CLEANUP_LINE = re.compile(r'(?i)\b(removed?|deleted?|cleaned)\b.*\b(left|leftover|earlier|previous|dead|killed|'
                          r'stale|interrupted)\b|\b(left|leftover|stale)\b.*\b(removed?|deleted?|cleaned)\b')

SIGNALS = {'SIGTERM': signal.SIGTERM, 'SIGINT': signal.SIGINT, 'SIGHUP': signal.SIGHUP}


def log(*args):
    print(*args, flush=True)


# ----------------------------------------------------------------------------------------------------------------
# The jobs: what each kind runs, the moments (phases) a fault may hit, and how its truth is read afterwards.

SQL_ROWS_PER_STATEMENT = 20000
SQL_STATEMENTS = 4
# The slow-disk cell's script: a few rows, so that what the stop leaves the engine to write is about the same on
# any machine, then a long computation that writes nothing, for the stop to come in.
SLOW_SQL_ROWS = 5000
SLOW_SQL_LOOPS = 200000000


def sql_script(slow=False):
    # Long inserts in one transaction, a marker last: the script's work is all there or none of it.
    block = ('execute block as declare variable i integer = 0; begin while (i < %d) do begin '
             'insert into FAULT_SQL (STEP, T) values (%d, lpad(\'\', 400, uuid_to_char(gen_uuid()))); '
             'i = i + 1; end end^\n')
    if slow:
        text = block % (SLOW_SQL_ROWS, 0) + ('execute block as declare variable i integer = 0; begin '
                                             'while (i < %d) do i = i + 1; end^\n' % SLOW_SQL_LOOPS)
    else:
        text = ''.join(block % (SQL_ROWS_PER_STATEMENT, n) for n in range(SQL_STATEMENTS))
    return text + "insert into FAULT_SQL (STEP, T) values (-1, 'done')^\n"


def sql_rows(cell):
    """The rows of a whole run of the cell's SQL script, its marker included."""
    return (SLOW_SQL_ROWS if cell.needs_slow_disk else SQL_ROWS_PER_STATEMENT * SQL_STATEMENTS) + 1


def report_template():
    fields = ['A', 'B']
    memos = ''.join('<TfrxMemoView Name="M%s" Left="%d" Top="0" Width="200" Height="18" '
                    'Memo.UTF8="[Tarnel_Data.&#34;%s&#34;]"/>' % (f, i * 210, f) for i, f in enumerate(fields))
    return ('<?xml version="1.0" encoding="utf-8"?>\r\n'
            '<TfrxReport Version="4.9"><TfrxReportPage Name="Page1" PaperWidth="210" PaperHeight="297" '
            'LeftMargin="10" RightMargin="10" TopMargin="10" BottomMargin="10">'
            '<TfrxReportTitle Name="ReportTitle1" Height="30" Top="10" Width="718">'
            '<TfrxMemoView Name="Title" Left="0" Top="0" Width="700" Height="24" Memo.UTF8="Rows"/>'
            '</TfrxReportTitle><TfrxMasterData Name="MasterData1" Height="19" Top="80" DataSet="Tarnel_Data" '
            'DataSetName="Tarnel_Data">' + memos + '</TfrxMasterData></TfrxReportPage></TfrxReport>').encode()


def query_collection(sql):
    """A query collection as the product's main application writes it: one report and one export."""
    out = bytearray()

    def u32(v):
        out.extend((v & 0xFFFFFFFF).to_bytes(4, 'little'))

    def string(b):
        u32(len(b) + 1)
        out.extend(b if b else b'\0')

    def item_head(name):
        string(name)
        string(b'info')
        out.extend(struct.pack('<dd', 1.5, -2.0))

    u32(0x038A040F)
    u32(0x0E13EFCD)
    u32(1)
    out.append(1)
    string(sql)
    string(b'Faults')
    for extra in (b'extra 2', b'extra 3', b'extra 1'):
        string(extra)
    u32(1)
    u32(0)
    u32(1)
    item_head(b'Rows')
    out.extend(report_template() + b'\r\n')
    u32(1)
    item_head(b'CSV')
    u32(0x14BB4168)
    out.extend(b'TableType=teText\r\nFileName=rows.csv\r\n')
    return bytes(out)


# A sort of a million rows before the first one comes (seconds in the query), then tens of thousands of rows drawn
# for seconds, or a quarter of a million written one by one.
SORTED_ROWS = (b'select first %d a.RDB$TYPE_NAME as A, b.RDB$FIELD_NAME as B from RDB$TYPES a, RDB$TYPES b, '
               b'(select first 16 RDB$TYPE from RDB$TYPES) c order by a.RDB$TYPE_NAME desc, b.RDB$FIELD_NAME, c.RDB$TYPE')
REPORT_ROWS = 40000
EXPORT_ROWS = 250000
REPORT_SQL = SORTED_ROWS % REPORT_ROWS
EXPORT_SQL = SORTED_ROWS % EXPORT_ROWS

DISCOVERY_SUBNET = ('127.000.000.000', 20)   # loopback: every address answers, nothing leaves the machine
DISCOVERY_HOSTS = 4094


def discovery_script(smtp_port, recipient):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<TNL-V3>\n  <DISCOVERY>\n'
            '    <Common OnlyDiscoverExistingIPs="0" CreateIPRecords="1" RecordListOfAddedIPs="0" '
            'MaxActiveThreadCount="16" SleepTime="2" DatabaseUpdateCount="50" MaxUpdateThreads="2" ThrottleDelay="3" '
            'MailOnCompletion="1" MailIncludeDiscoveredIPs="0" MailAttachLog="0"/>\n'
            '    <Discoveries DiscoveryCount="1" Discovery0="TDiscoveryPing"/>\n'
            '    <Discovery0 Name="Ping" Enabled="1" ResultName0="ALIVE" ResultFieldName0="ALIVE" '
            'ResultName1="RESPONSE_DESCRIPTION" ResultFieldName1="ADDRESS_TYPE" '
            'ResultName2="LAST_CONTACT_ATTEMPT" ResultFieldName2="LAST_CONTACT_ATTEMPT" '
            'ResultName3="LAST_SUCCESSFUL_CONTACT" ResultFieldName3="LAST_SUCCESSFUL_CONTACT" '
            'ResultName4="RESPONSE_TIME" ResultFieldName4="RESPONSE_TIME" ResultListCount="5" PingCount="1" '
            'PacketSize="56" Timeout="3000" TTL="50" Flags="0" ResponseDescription="Assigned" '
            'NoResponseDescription="Not Assigned" AlwaysUpdate="1"/>\n'
            '    <Mail From="ipam@example.test" Recipients="%s" Subject="Discovery" SMTPServer="127.0.0.1" '
            'SMTPUser="" SMTPPwd="" SMTPPort="%d"/>\n'
            '  </DISCOVERY>\n</TNL-V3>\n' % (recipient, smtp_port))


class Phase:
    """A moment of a run: after the line `start`, `delay` seconds into the work that follows, and before the line
    `end` (or the end of the run), so the fault lands where its name says."""

    def __init__(self, start, end=None, delay=0.3):
        self.start = re.compile(start)
        self.end = re.compile(end) if end else None
        self.delay = delay


# Each kind: the moments a fault may hit (read from its console lines), the lines only a finished job prints, and
# the log file it keeps beside the console, if any.
KINDS = {
    'sql': dict(
        phases={'first': Phase(r'^Connected to database\.$', r'^execute block', 0.3),
                'later': Phase(r'^execute block', r'^insert into FAULT_SQL \(STEP, T\) values \(-1', 0.3)},
        done=[], log=None),
    'ebs': dict(
        phases={'backup': Phase(r'^Backup Started$', r'^Compressing$', 0.05),
                'written': Phase(r'^Compressing$', r'^Test restore completed', 0.0),
                'restore': Phase(r'^Beginning test restore$', r'^Test restore completed', 0.05)},
        done=[r'^Test restore completed successfully$'], log='cell.log',
        epilogue=r'^(Complete\.|Removing temporary files\.|Backup files kept: .*)$'),
    'eqc-pdf': dict(
        phases={'query': Phase(r'^Executing the query$', r'^Exporting report to pdf', 0.0),
                'draw': Phase(r'^Exporting report to pdf\.\.\.$', None, 0.5)},
        done=[], log=None),
    'eqc-csv': dict(
        phases={'query': Phase(r'^Executing the query$', r'^Exporting data', 0.2),
                'write': Phase(r'^Exporting data\.\.\.$', r'^Finished exporting', 0.5)},
        done=[r'^Finished exporting'], log=None),
    'xhd': dict(
        phases={'probe': Phase(r'^Started: ', r'Hosts Scanned', 1.0),
                'update': Phase(r'Started database update', r'Hosts Scanned', 0.0)},
        done=[r'^Discovery completed\.$'], log='run.log'),
}


# The slow-disk cells' moments: the kind's own, but a SQL script's stop comes during its computation (a statement's
# line is written once it is done).
SLOW_PHASES = {'sql': {'pause': Phase(r'^execute block as declare variable i integer = 0; begin while \(i < %d\)'
                                      % SLOW_SQL_ROWS, r'^execute block .*while \(i < %d\)' % SLOW_SQL_LOOPS, 0.0)}}


# A discovery whose server is killed while it probes (its next read fails), and once it has read its last
# records (only its batches fail, and it settles as failed): either way it then tries its progress row again for
# about a minute, and a stop meanwhile must end it at once. The second moment is known only by a progress line
# that a run shorter than a second never prints (a quiet machine), so that cell is in the whole matrix only.
SRVKILL_STOP_PHASES = {'xhd': {'probe': Phase(r'^Started: ', r'Hosts Scanned', 0.0),
                               'read': Phase(r'^4000 discoveries started', r'Hosts Scanned', 0.0)}}
# The line after which that minute begins: the fatal error, or the count of the results lost.
ROW_WAIT_LINE = re.compile(r'^\*\*\* FATAL ERROR: |results? (was|were) not written to the database\.$')


def phases_of(kind, fault):
    if fault == 'srvkill+SIGTERM':
        return SRVKILL_STOP_PHASES[kind]
    return SLOW_PHASES.get(kind, KINDS[kind]['phases']) if fault == 'slowdisk+SIGTERM' else KINDS[kind]['phases']


# ----------------------------------------------------------------------------------------------------------------
# The peers.

class SmtpSink:
    """aiosmtpd on a free loopback port; keeps every message by recipient."""

    def __init__(self):
        from aiosmtpd.controller import Controller
        sink = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                with sink.lock:
                    for rcpt in envelope.rcpt_tos:
                        sink.messages.setdefault(rcpt.lower(), []).append(
                            envelope.content.decode('utf-8', 'replace'))
                return '250 OK'

        self.lock = threading.Lock()
        self.messages = {}
        import socket
        with socket.socket() as probe:
            probe.bind(('127.0.0.1', 0))
            self.port = probe.getsockname()[1]
        self.controller = Controller(Handler(), hostname='127.0.0.1', port=self.port)
        self.controller.start()

    def subjects(self, recipient):
        with self.lock:
            found = []
            for m in self.messages.get(recipient.lower(), []):
                s = re.search(r'^Subject: (.*)$', m, re.M)
                found.append(s.group(1).strip() if s else '')
            return found

    def stop(self):
        self.controller.stop()


class Server:
    """The private test server: its address, and pausing, killing and restarting it (server.pid in its root)."""

    def __init__(self):
        self.address = os.environ.get('TARNEL_TEST_FB_SERVER', '')
        self.password = os.environ.get('TARNEL_TEST_FB_PASSWORD', '')
        self.datadir = os.environ.get('TARNEL_TEST_FB_DATADIR', '')
        self.root = os.environ.get('TARNEL_TEST_FB_ROOT', '')
        self.host, _, port = self.address.partition('/')
        self.port = int(port or 3050)
        self.lock = threading.Lock()

    def available(self):
        return bool(self.address and self.password and self.datadir and self.root)

    def pid(self):
        with open(os.path.join(self.root, 'server.pid')) as f:
            return int(f.read().strip())

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def listening(self):
        import socket
        try:
            with socket.create_connection(('127.0.0.1', self.port), timeout=1):
                return True
        except OSError:
            return False

    def ensure_running(self):
        """After a kill: starts it again through the systemctl stand-in, on the same root, port and password."""
        try:
            os.kill(self.pid(), signal.SIGCONT)
            alive = True
        except (OSError, ValueError):
            alive = False
        if alive and self.listening():
            return True
        stand_in = os.path.join(SOURCE_DIR, 'tests', 'harness', 'firebird-systemctl.sh')
        subprocess.run(['bash', stand_in, 'start', 'firebird3.0'], env=dict(os.environ, TARNEL_TEST_FB_ROOT=self.root),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        for _ in range(100):
            if self.listening():
                return True
            time.sleep(0.1)
        return False

    def target(self, path):
        return '%s/%d:%s' % (self.host, self.port, path)


# ----------------------------------------------------------------------------------------------------------------
# The databases: one template per matrix run, copied for each cell.

FILL_ROWS = 12000


def template_sql(path):
    with open(SCHEMA) as f:
        schema = f.read()
    return ("create database '%s' user SYSDBA page_size 8192;\n%s\ncommit;\n"
            "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Faults');\n"
            "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
            "values (100, 1, null, '%s', %d, 4);\n"
            "insert into BATCH_OPERATIONS (OPERATION_ID, STATUS) values (8, 'QUEUED');\n"
            "create table FAULT_SQL (STEP integer, T varchar(400));\n"
            "create table FAULT_FILL (ID integer, T varchar(1000));\n"
            "commit;\nset term ^;\n"
            "execute block as declare i integer = 0; begin while (i < %d) do begin insert into FAULT_FILL values "
            "(:i, lpad('', 1000, uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid()))); i = i + 1; end end^\n"
            "set term ;^\ncommit;\n" % (path, schema, DISCOVERY_SUBNET[0], DISCOVERY_SUBNET[1], FILL_ROWS))


def make_template(folder):
    path = os.path.join(folder, 'template.fdb')
    env = dict(os.environ, FIREBIRD_LOCK=os.path.join(folder, 'lock'))
    os.makedirs(env['FIREBIRD_LOCK'], exist_ok=True)
    r = subprocess.run(['isql-fb', '-q', '-b'], input=template_sql(path), text=True, env=env,
                       capture_output=True, timeout=600)
    if r.returncode != 0 or not os.path.exists(path):
        raise RuntimeError('the template database was not made: ' + r.stdout + r.stderr)
    return path


# ----------------------------------------------------------------------------------------------------------------
# The cells.

class Cell:
    """One run of one job kind against one target under one fault."""

    def __init__(self, kind, target, fault, phase=None, arg=None, representative=False):
        self.kind, self.target, self.fault, self.phase, self.arg = kind, target, fault, phase, arg
        self.representative = representative
        name = '%s/%s/%s' % (kind, target, fault)
        if arg is not None:
            name += '-%s' % arg
        if phase:
            name += '@' + phase
        self.name = name

    @property
    def exclusive(self):
        # Pausing or killing the shared server: nothing else may use it meanwhile.
        return self.fault in ('srvpause', 'srvpause+SIGTERM', 'srvkill', 'srvkill+SIGTERM')

    @property
    def needs_root(self):
        return self.fault in ('full', 'nproc')

    @property
    def needs_slow_disk(self):
        return self.fault == 'slowdisk+SIGTERM'

    @property
    def needs_preload(self):
        return self.needs_slow_disk or self.fault == 'damaged-crc'


def build_matrix():
    cells = []
    for kind, spec in KINDS.items():
        for target in ('emb', 'srv'):
            cells.append(Cell(kind, target, 'none'))
            for phase in spec['phases']:
                if phase == 'written':
                    continue   # a moment of a few milliseconds, for the damaged archive only
                for sig in SIGNALS:
                    cells.append(Cell(kind, target, sig, phase))
                cells.append(Cell(kind, target, 'SIGPIPE', phase))
                cells.append(Cell(kind, target, 'SIGKILL+rerun', phase))
                cells.append(Cell(kind, target, 'ignored-SIGINT', phase))
                if target == 'srv':
                    cells.append(Cell(kind, target, 'srvkill', phase))
            if target == 'srv':
                # The server paused until the run goes on, or paused while the run is stopped.
                phases = [p for p in spec['phases'] if p != 'written']
                cells.append(Cell(kind, target, 'srvpause', phases[-1]))
                cells.append(Cell(kind, target, 'srvpause+SIGTERM', phases[0]))
                for phase in SRVKILL_STOP_PHASES.get(kind, {}):
                    cells.append(Cell(kind, target, 'srvkill+SIGTERM', phase))
            cells.append(Cell(kind, target, 'ignored-SIGHUP', next(iter(spec['phases']))))
            for where in ('out', 'tmp', 'db'):
                cells.append(Cell(kind, target, 'full', arg=where))
            for limit in (14, 30):
                cells.append(Cell(kind, target, 'nproc', arg=limit))
            if target == 'emb':
                # The embedded engine writes its pages in the process itself: a stop must let it finish them.
                for phase in phases_of(kind, 'slowdisk+SIGTERM'):
                    if phase != 'written':
                        cells.append(Cell(kind, target, 'slowdisk+SIGTERM', phase))
    # A damaged archive between its writing and its test: the test restore must see it.
    for target in ('emb', 'srv'):
        cells.append(Cell('ebs', target, 'damaged-crc', 'written'))
    representative = {
        'sql/emb/SIGINT@later', 'sql/srv/SIGKILL+rerun@later', 'sql/emb/full-db', 'sql/emb/slowdisk+SIGTERM@pause',
        'ebs/emb/SIGHUP@backup', 'ebs/emb/SIGTERM@restore', 'ebs/srv/SIGPIPE@backup', 'ebs/emb/full-tmp', 'ebs/emb/full-out',
        'ebs/emb/SIGKILL+rerun@backup', 'ebs/emb/damaged-crc@written', 'ebs/srv/srvkill@restore',
        'eqc-pdf/emb/SIGHUP@query', 'eqc-pdf/srv/SIGTERM@query', 'eqc-pdf/emb/full-out',
        'eqc-csv/emb/SIGPIPE@write', 'eqc-csv/emb/SIGINT@write', 'eqc-csv/emb/ignored-SIGINT@write',
        'xhd/emb/SIGTERM@update', 'xhd/srv/SIGHUP@update', 'xhd/emb/nproc-14',
        'sql/srv/srvpause@later', 'xhd/emb/full-db',
        'eqc-csv/srv/SIGTERM@write', 'eqc-pdf/srv/SIGHUP@draw', 'eqc-pdf/emb/SIGTERM@draw',
        'xhd/srv/srvpause+SIGTERM@probe', 'ebs/srv/srvpause+SIGTERM@backup',
    }
    for c in cells:
        c.representative = c.name in representative
    return cells


# ----------------------------------------------------------------------------------------------------------------
# Running dastrel.

class Run:
    """dastrel started for a cell; its console lines are read as they come."""

    def __init__(self, argv, env, cwd, ignore=(), pipe_closes_at=None, user=None, nproc=None):
        self.lines = []
        self.raw = []
        self.cond = threading.Condition()
        self.closed_reader = False
        self.pipe_closes_at = pipe_closes_at
        if nproc is not None:
            argv = ['prlimit', '--nproc=%d' % nproc, '--'] + argv
        if user is not None:
            argv = ['setpriv', '--reuid=%d' % user.pw_uid, '--regid=%d' % user.pw_gid, '--init-groups',
                    '--inh-caps=+net_raw', '--ambient-caps=+net_raw', '--'] + argv

        def prepare():
            os.setsid()
            for s in ignore:
                signal.signal(s, signal.SIG_IGN)

        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=prepare, restore_signals=True)
        self.stderr = b''
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode('utf-8', 'replace').rstrip('\r\n')
            m = CONSOLE_LINE.match(text)
            with self.cond:
                self.raw.append(text)
                self.lines.append(m.group(1) if m else text)
                self.cond.notify_all()
            if self.pipe_closes_at and self.pipe_closes_at.search(self.lines[-1]):
                # The reader goes away (as `| head` does); dastrel's next console write meets a closed pipe.
                self.proc.stdout.close()
                with self.cond:
                    self.closed_reader = True
                    self.cond.notify_all()
                return
        with self.cond:
            self.cond.notify_all()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def wait_line(self, pattern, timeout, stop_at=None):
        """Index of the first line matching pattern; None when the run ended, stop_at came first or time ran
        out."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = 0
            while True:
                while i < len(self.lines):
                    if pattern.search(self.lines[i]):
                        return i
                    if stop_at is not None and stop_at.search(self.lines[i]):
                        return None
                    i += 1
                if self.proc.poll() is not None or self.closed_reader or time.monotonic() > deadline:
                    return None
                self.cond.wait(0.1)

    def seen(self, pattern, after):
        with self.cond:
            return any(pattern.search(l) for l in self.lines[after + 1:])

    def signal(self, sig):
        try:
            os.kill(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def wait(self, timeout):
        """Exit code, or None after a hang (the process group is then killed)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill_group()
            return None
        time.sleep(0.05)
        return code

    def kill_group(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def texts(self):
        with self.cond:
            return list(self.lines)


# ----------------------------------------------------------------------------------------------------------------
# A cell's folders, job files, command line and checks.

class Matrix:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.dastrel = os.path.join(self.bin, 'dastrel')
        self.root = os.geteuid() == 0
        self.server = Server()
        self.sink = SmtpSink()
        self.work = tempfile.mkdtemp(prefix='tarnel-faults.')
        os.chmod(self.work, 0o755)
        self.template = make_template(self.work)
        self.user = None
        self.mounts = []
        self.mount_lock = threading.Lock()
        self.encrypted_password = ''
        self.server_lock = ReadWriteLock()
        if self.server.available():
            self.encrypted_password = subprocess.run(
                [args.password_tool, self.server.password], capture_output=True, text=True, check=True,
                env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, 'config'))).stdout.strip()
        if self.root:
            name = 'tnlflt%d' % os.getpid()
            subprocess.run(['useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin', name],
                           check=True)
            self.user = pwd.getpwnam(name)

    def close(self):
        self.sink.stop()
        for m in list(self.mounts):
            subprocess.run(['umount', '-l', m], stderr=subprocess.DEVNULL)
        if self.user:
            subprocess.run(['userdel', self.user.pw_name], stderr=subprocess.DEVNULL)
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # -- folders ---------------------------------------------------------------------------------------------

    def mount_tmpfs(self, path, size, uid=0, gid=0, mode=0o700):
        os.makedirs(path, exist_ok=True)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=%d,uid=%d,gid=%d,mode=%o' % (size, uid, gid, mode),
                        'faults', path], check=True)
        with self.mount_lock:
            self.mounts.append(path)

    def unmount(self, path):
        subprocess.run(['umount', path], stderr=subprocess.DEVNULL)
        if subprocess.run(['mountpoint', '-q', path]).returncode == 0:
            subprocess.run(['umount', '-l', path], stderr=subprocess.DEVNULL)
        with self.mount_lock:
            if path in self.mounts:
                self.mounts.remove(path)

    def prepare(self, cell, index):
        d = os.path.join(self.work, 'cell%04d' % index)
        f = dict(base=d)
        os.makedirs(d)
        for sub in ('job', 'out', 'tmp', 'lock', 'run', 'config', 'db'):
            f[sub] = os.path.join(d, sub)
            os.makedirs(f[sub])
        # A server on this machine writes the backup's volumes into TMPDIR, as into /tmp.
        for sub, mode in (('base', 0o755), ('out', 0o755), ('tmp', 0o1777), ('run', 0o700)):
            os.chmod(f[sub], mode)
        f['recipient'] = 'cell%04d@example.test' % index
        server = cell.target == 'srv'
        if server:
            # A folder of the server's own, below the folder it may write to.
            f['db'] = os.path.join(self.server.datadir, 'faults-%d-cell%04d' % (os.getpid(), index))
            os.makedirs(f['db'])
        if cell.fault == 'full':
            size = os.path.getsize(self.template)
            fw = pwd.getpwnam('firebird') if server else None
            sizes = {'out': 64 * 1024, 'tmp': 1024 * 1024, 'db': size + 64 * 1024}
            owner = {'out': (0, 0, 0o755), 'tmp': (0, 0, 0o1777),
                     'db': (fw.pw_uid, fw.pw_gid, 0o770) if server else (0, 0, 0o700)}[cell.arg]
            self.mount_tmpfs(f[cell.arg], sizes[cell.arg], *owner)
        f['dbfile'] = os.path.join(f['db'], 'cell.fdb')
        shutil.copyfile(self.template, f['dbfile'])
        if cell.needs_slow_disk:
            subprocess.run(['gfix', '-buffers', str(SLOW_DISK_BUFFERS), '-user', 'SYSDBA', f['dbfile']], check=True,
                           env=dict(os.environ, FIREBIRD_LOCK=f['lock']), capture_output=True, timeout=60)
        if server:
            fw = pwd.getpwnam('firebird')
            os.chown(f['db'], fw.pw_uid, fw.pw_gid)
            os.chmod(f['db'], 0o770)
            os.chown(f['dbfile'], fw.pw_uid, fw.pw_gid)
            os.chmod(f['dbfile'], 0o660)
        if cell.fault == 'nproc':
            u = self.user
            for root, dirs, files in os.walk(d):
                for n in dirs + files:
                    os.chown(os.path.join(root, n), u.pw_uid, u.pw_gid)
            os.chown(d, u.pw_uid, u.pw_gid)
        return f

    # -- the job ---------------------------------------------------------------------------------------------

    def job(self, cell, f):
        """The command line, its environment and the files the job should make when it succeeds."""
        server = cell.target == 'srv'
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'LANG': 'C.UTF-8', 'HOME': f['base'],
               'TMPDIR': f['tmp'], 'FIREBIRD_LOCK': f['lock'], 'XDG_RUNTIME_DIR': f['run'],
               'XDG_CONFIG_HOME': f['config'], 'XDG_DATA_HOME': f['config'], 'QT_QPA_PLATFORM': 'offscreen'}
        # A sanitizer lane's options (its suppressions) reach the job as they reach every other child.
        env.update({k: v for k, v in os.environ.items() if k in ('ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS',
                                                                 'TSAN_OPTIONS')})
        if cell.needs_preload:
            env.update({'LD_PRELOAD': os.path.abspath(self.args.preload),
                        # A sanitizer build wants its runtime first; the preloaded calls are not its business.
                        'ASAN_OPTIONS': (os.environ.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0').lstrip(':')})
        if cell.needs_slow_disk:
            f['slow'] = os.path.join(f['base'], 'slow-now')
            env.update({'TARNEL_SLOW_DISK_FLAG': f['slow'], 'TARNEL_SLOW_DISK_MS': str(SLOW_WRITE_MS)})
        if cell.fault == 'damaged-crc':
            env['TARNEL_STOP_AFTER_RENAME'] = os.path.realpath(os.path.join(f['out'], 'cell.fbkz'))
        connect = ['-database', f['dbfile'], '-username', 'SYSDBA']
        if server:
            connect += ['-server', self.server.host, '-port', str(self.server.port)]
            env['DASTREL_PASSWORD'] = self.server.password
        log_file = os.path.join(f['out'], 'run.log')
        kind = cell.kind
        if kind == 'sql':
            script = os.path.join(f['job'], 'load.sql')
            write(script, sql_script(cell.needs_slow_disk).encode())
            argv = ['-script', script] + connect + ['-logfile', log_file]
            outputs = []
        elif kind == 'ebs':
            script = os.path.join(f['job'], 'nightly.ebs')
            lines = ['[Settings]', 'Databasename=' + f['dbfile'], 'Username=SYSDBA', 'ZipBackup=1',
                     'UseDateTimeAsFilename=0', 'TestBackup=1']
            if server:
                lines += ['Servername=' + self.server.host, 'Port=%d' % self.server.port,
                          'Password=' + self.encrypted_password]
            else:
                lines += ['Servername=']
            lines += ['[BackupFiles]', '0=' + os.path.join(f['out'], 'cell.fbk'), 'Count=1',
                      '[SMTP]', 'SendEmailOnCompletion=1', 'From=ipam@example.test', 'Recipients=' + f['recipient'],
                      'Server=127.0.0.1', 'Port=%d' % self.sink.port]
            write(script, ('\r\n'.join(lines) + '\r\n').encode())
            argv = ['-script', script, '-logfile', log_file]
            outputs = ['cell.fbkz']
        elif kind in ('eqc-pdf', 'eqc-csv'):
            script = os.path.join(f['job'], 'rows.eqc')
            write(script, query_collection(REPORT_SQL if kind == 'eqc-pdf' else EXPORT_SQL))
            if kind == 'eqc-pdf':
                argv = ['-script', script, '-report', 'Rows', '-reportformat', 'pdf', '-reportfilename',
                        os.path.join(f['out'], 'rows.pdf')]
                outputs = ['rows.pdf']
            else:
                argv = ['-script', script, '-export', 'CSV', '-reportformat', 'pdf']
                outputs = ['rows.csv']
            argv += connect + ['-logfile', log_file]
        else:
            script = os.path.join(f['job'], 'scan.xhd')
            write(script, discovery_script(self.sink.port, f['recipient']).encode())
            argv = ['-script', script] + connect + ['-logfile', log_file, '-discoveryan', '1',
                                                    '-discoverysubnetid', '0', '-discoveryprogressid', '8']
            outputs = []
        return [self.dastrel] + argv, env, outputs

    # -- reading the database --------------------------------------------------------------------------------

    def isql(self, cell, f, sql, timeout=60):
        server = cell.target == 'srv'
        env = dict(os.environ, FIREBIRD_LOCK=f['lock'])
        argv = ['isql-fb', '-q', '-user', 'SYSDBA']
        if server:
            argv += ['-password', self.server.password, self.server.target(f['dbfile'])]
        else:
            argv += [f['dbfile']]
        r = subprocess.run(argv, input='set heading off;\n' + sql + '\n', text=True, env=env,
                           capture_output=True, timeout=timeout)
        return r.returncode, [l.strip() for l in r.stdout.splitlines() if l.strip()], r.stderr.strip()

    def truth(self, cell, f, outputs, lines):
        """Whether the job's work is really all there, and what is wrong with it otherwise."""
        kind = cell.kind
        if kind == 'sql':
            rc, rows, err = self.isql(cell, f, 'select count(*), sum(iif(STEP = -1, 1, 0)) from FAULT_SQL;')
            if rc != 0 or not rows:
                return None, 'cannot read the database: ' + err
            count, marker = rows[0].split()[0], rows[0].split()[1]
            whole = sql_rows(cell)
            if int(count) == whole and marker == '1':
                return True, ''
            if int(count) == 0:
                return False, 'nothing applied'
            return False, 'PARTLY applied: %s of %d rows' % (count, whole)
        if kind == 'ebs':
            archive = os.path.join(f['out'], 'cell.fbkz')
            if not os.path.isfile(archive):
                return False, 'no archive'
            r = subprocess.run(['unzip', '-tq', archive], capture_output=True, text=True)
            if r.returncode != 0:
                return False, 'archive damaged: ' + ' '.join((r.stdout + r.stderr).split())[:200]
            # The job is the backup and its test; the archive alone is half of it.
            if not any(re.search(p, l) for l in lines for p in KINDS['ebs']['done']):
                return False, 'the archive is whole, its test restore did not finish'
            return True, ''
        if kind == 'eqc-pdf':
            pdf = os.path.join(f['out'], 'rows.pdf')
            if not os.path.isfile(pdf):
                return False, 'no report'
            r = subprocess.run(['pdfinfo', pdf], capture_output=True, text=True)
            pages = re.search(r'^Pages:\s+(\d+)', r.stdout, re.M)
            if r.returncode != 0 or not pages or int(pages.group(1)) < 2:
                return False, 'report damaged'
            return True, ''
        if kind == 'eqc-csv':
            csv = os.path.join(f['out'], 'rows.csv')
            if not os.path.isfile(csv):
                return False, 'no export'
            with open(csv, 'rb') as fh:
                n = sum(1 for _ in fh)
            if n < EXPORT_ROWS:
                return False, 'export cut at %d lines' % n
            return True, ''
        rc, rows, err = self.isql(cell, f, "select STATUS || '|' || coalesce(STATUS_MESSAGE, '') from "
                                           "BATCH_OPERATIONS where OPERATION_ID = 8; select count(*) from ADDRESSES;")
        if rc != 0 or len(rows) < 2:
            return None, 'cannot read the database: ' + err
        row, count = rows[0], int(rows[1])
        # Every address that answered gets its record (under load a few loopback pings may go unanswered).
        answered = [int(m.group(1)) for l in lines for m in [re.match(r'^(\d+) Hosts Responded$', l)] if m]
        # After a killed run the records it wrote stay; a run of its own makes one per answer.
        enough = count >= answered[-1] if cell.fault == 'SIGKILL+rerun' else count == answered[-1] if answered else False
        if row == 'FINISHED|Host Discovery Completed' and answered and enough:
            return True, ''
        return False, 'row %s, %d addresses, %s answered' % (row, count, answered[-1] if answered else 'none')

    def gfix(self, cell, f):
        env = dict(os.environ, FIREBIRD_LOCK=f['lock'])
        argv = ['gfix', '-v', '-full', '-user', 'SYSDBA']
        if cell.target == 'srv':
            argv += ['-password', self.server.password, self.server.target(f['dbfile'])]
        else:
            argv += [f['dbfile']]
        # The server may still be rolling back what a stopped client left; validation waits for it to let go.
        deadline = time.monotonic() + 60
        while True:
            try:
                r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
            except subprocess.TimeoutExpired:
                return 'gfix hung'
            text = ' '.join((r.stdout + r.stderr).split())
            if 'secondary server attachments cannot validate' not in text or time.monotonic() > deadline:
                break
            time.sleep(1)
        return '' if r.returncode == 0 and not text else 'gfix: ' + text[:300]

    def engine_works(self, lock):
        """isql-fb creates and reads a fresh embedded database with this lock folder, in bounded time."""
        d = tempfile.mkdtemp(dir=self.work, prefix='engine.')
        try:
            r = subprocess.run(['isql-fb', '-q'], env=dict(os.environ, FIREBIRD_LOCK=lock), text=True,
                               input="create database '%s/e.fdb' user SYSDBA;\n"
                                     "select 40 + 2 from RDB$DATABASE;\n" % d,
                               capture_output=True, timeout=20)
            return '42' in r.stdout
        except subprocess.TimeoutExpired:
            return False
        finally:
            shutil.rmtree(d, ignore_errors=True)


def write(path, data):
    with open(path, 'wb') as fh:
        fh.write(data)


class ReadWriteLock:
    """Many cells share the server; one that pauses or kills it has it alone."""

    def __init__(self):
        self.cond = threading.Condition()
        self.readers = 0
        self.writer = False

    def acquire(self, exclusive):
        with self.cond:
            if exclusive:
                while self.writer or self.readers:
                    self.cond.wait()
                self.writer = True
            else:
                while self.writer:
                    self.cond.wait()
                self.readers += 1

    def release(self, exclusive):
        with self.cond:
            if exclusive:
                self.writer = False
            else:
                self.readers -= 1
            self.cond.notify_all()


# ----------------------------------------------------------------------------------------------------------------
# The invariants, checked for every cell.

INVARIANTS = {
    'ended': 'the run ends within %d s of its fault, %d s for an embedded one (a hang is killed and fails the '
             'cell)' % (HANG_LIMIT, HANG_LIMIT + ENGINE_WRITE_LIMIT),
    'no-crash': 'the run ends by exit 0 or 1, never by a signal (129 SIGHUP, 141 SIGPIPE, 139 SIGSEGV, ...)',
    'outcome': 'the exit code and the last console line say what happened: 0 only when the work is all there; 1 '
               'with a last line that is the stop line or an error',
    'expected': 'what the fault calls for: a stop ends "Stopped by SIG...." once, exit 1 (one that came after the '
                'run settled its outcome lets it end as it would have: exit 0, its work all there, no stop line); a '
                'reader that goes away or a signal ignored from the start changes nothing; a killed server fails the '
                'run',
    'not-done': 'nothing says done that is not: no completion line, FINISHED row, success mail or output file',
    'told': 'a backup that did not succeed mails its failure',
    'row': 'a discovery\'s progress row never stays RUNNING after the run',
    'nothing-left': 'nothing is left beyond the job\'s inputs, its log and (after a success) its outputs: no '
                    'hidden partial files, unfinished archives, ~tnlbck or ~tnlrst folders',
    'cleanup-line': 'after SIGKILL, the next run removes what the dead run left, with one line',
    'gfix': 'the database passes gfix -v -full without errors or warnings',
    'engine': 'the embedded engine still works afterwards (isql-fb on a fresh database, the cell\'s lock folder '
              'and the inherited one)',
}


class Verdict:
    def __init__(self, cell):
        self.cell = cell
        self.failures = []
        self.notes = []
        self.skipped = ''
        self.phase_missed = False

    def check(self, invariant, ok, detail=''):
        if not ok:
            self.failures.append('%s: %s' % (invariant, detail))

    def line(self):
        if self.skipped:
            return 'SKIP  %-40s %s' % (self.cell.name, self.skipped)
        if self.failures:
            return 'FAIL  %-40s %s' % (self.cell.name, ' | '.join(self.failures))
        return 'ok    %-40s %s' % (self.cell.name, ', '.join(self.notes))


def listing(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []


def exit_code(code):
    """A shell's view: 128 + n for a death by signal n."""
    return None if code is None else (128 - code if code < 0 else code)


def expected_of(cell):
    f = cell.fault
    if f in SIGNALS or f in ('srvpause+SIGTERM', 'slowdisk+SIGTERM', 'srvkill+SIGTERM'):
        return 'stopped'
    if f in ('none', 'SIGPIPE', 'ignored-SIGINT', 'ignored-SIGHUP', 'SIGKILL+rerun'):
        return 'success'
    if f in ('srvkill', 'damaged-crc'):
        return 'failed'
    return 'truthful'


PHASE_ATTEMPTS = 3


def run_cell(m, cell, index):
    # A fault that would land outside its phase (a loaded machine runs a phase faster or slower than planned) is
    # not sent: the cell runs again, and fails only when its phase is missed every time.
    for attempt in range(PHASE_ATTEMPTS):
        v = attempt_cell(m, cell, index * PHASE_ATTEMPTS + attempt)
        if not v.phase_missed:
            break
    return v


def attempt_cell(m, cell, index):
    v = Verdict(cell)
    if cell.target == 'srv' and not m.server.available():
        v.skipped = 'no test server (TARNEL_TEST_FB_SERVER)'
        return v
    if cell.needs_root and not m.root:
        v.skipped = 'needs root (tmpfs mounts, a throwaway user)'
        return v
    if cell.needs_preload and not m.args.preload:
        v.skipped = 'no preloaded faults (--preload)'
        return v
    server = cell.target == 'srv'
    if server:
        m.server_lock.acquire(cell.exclusive)
    f = None
    try:
        f = m.prepare(cell, index)
        argv, env, outputs = m.job(cell, f)
        inputs = {sub: listing(f[sub]) for sub in ('job', 'out', 'tmp', 'db')}
        execute(m, cell, f, argv, env, outputs, inputs, v)
    except Exception as e:  # a cell that cannot be set up fails, it is never skipped silently
        v.check('setup', False, '%s: %s' % (type(e).__name__, e))
    finally:
        if f is not None and cell.fault == 'full':
            m.unmount(f[cell.arg])
        if server:
            if cell.exclusive and not m.server.ensure_running():
                v.check('setup', False, 'the server did not start again')
            m.server_lock.release(cell.exclusive)
        if f is not None and not m.args.keep:
            shutil.rmtree(f['base'], ignore_errors=True)
            if server:
                shutil.rmtree(f['db'], ignore_errors=True)
    return v


def reach(run, phase):
    """Waits until the run is inside the phase; an error text when it never was."""
    at = run.wait_line(phase.start, PHASE_LIMIT)
    if at is None:
        return 'the phase never began (%s); last lines: %s' % (phase.start.pattern, run.texts()[-3:])
    if phase.delay:
        time.sleep(phase.delay)
    if run.proc.poll() is not None:
        return 'the run ended before the fault'
    if phase.end is not None and run.seen(phase.end, at):
        return 'the phase was over before the fault (%s seen)' % phase.end.pattern
    return ''


def execute(m, cell, f, argv, env, outputs, inputs, v):
    spec = KINDS[cell.kind]
    phase = phases_of(cell.kind, cell.fault).get(cell.phase) if cell.phase else None
    fault = cell.fault
    user = m.user if fault == 'nproc' else None
    nproc = cell.arg if fault == 'nproc' else None
    ignore = {'ignored-SIGINT': (signal.SIGINT,), 'ignored-SIGHUP': (signal.SIGHUP,)}.get(fault, ())
    pipe_at = phase.start if fault == 'SIGPIPE' else None
    run = Run(argv, env, f['out'], ignore=ignore, pipe_closes_at=pipe_at, user=user, nproc=nproc)
    fault_at = None
    limit = RUN_LIMIT
    hang_limit = HANG_LIMIT + (ENGINE_WRITE_LIMIT if cell.target == 'emb' else 0)
    left_by_dead = []
    try:
        if phase is not None and fault != 'SIGPIPE':
            missed = reach(run, phase)
            if missed:
                v.check('phase', False, missed)
                v.phase_missed = True
                run.kill_group()
                return
            fault_at = time.monotonic()
            if fault in SIGNALS:
                run.signal(SIGNALS[fault])
                limit = hang_limit
            elif fault == 'slowdisk+SIGTERM':
                write(f['slow'], b'')
                run.signal(signal.SIGTERM)
                limit = hang_limit
            elif fault in ('ignored-SIGINT', 'ignored-SIGHUP'):
                run.signal(signal.SIGINT if fault == 'ignored-SIGINT' else signal.SIGHUP)
            elif fault == 'SIGKILL+rerun':
                run.signal(signal.SIGKILL)
                limit = hang_limit
            elif fault == 'srvpause':
                m.server.signal(signal.SIGSTOP)
                try:
                    time.sleep(PAUSE_SECONDS)
                finally:
                    m.server.signal(signal.SIGCONT)
            elif fault == 'srvpause+SIGTERM':
                m.server.signal(signal.SIGSTOP)
                try:
                    time.sleep(0.5)
                    fault_at = time.monotonic()
                    run.signal(signal.SIGTERM)
                    code = run.wait(HANG_LIMIT)
                finally:
                    m.server.signal(signal.SIGCONT)
                limit = 0.1 if code is not None else HANG_LIMIT
            elif fault == 'srvkill':
                m.server.signal(signal.SIGKILL)
                # A discovery may try its lost batch and its progress row again for about a minute, no longer.
                limit = 90.0
            elif fault == 'srvkill+SIGTERM':
                m.server.signal(signal.SIGKILL)
                if run.wait_line(ROW_WAIT_LINE, 60.0) is None:
                    v.check('phase', False, 'the run never began its wait for the row; last lines: %s' %
                            run.texts()[-3:])
                    v.phase_missed = True
                    run.kill_group()
                    m.server.ensure_running()
                    return
                time.sleep(2.0)
                fault_at = time.monotonic()
                run.signal(signal.SIGTERM)
                limit = hang_limit
            elif fault == 'damaged-crc':
                damage_when_written(run, os.path.join(f['out'], 'cell.fbkz'), v)
        elif fault == 'SIGPIPE':
            fault_at = None
        code = run.wait(limit)
        waited = time.monotonic() - (fault_at or run.started)
        v.check('ended', code is not None, 'still running %.0f s after the %s; killed' %
                (waited, 'fault' if fault_at else 'start'))
        if code is None:
            return
        if fault_at:
            v.notes.append('ended %.1f s after the fault' % waited)
        if fault in ('srvkill', 'srvkill+SIGTERM'):
            m.server.ensure_running()
        if fault == 'SIGKILL+rerun':
            v.check('no-crash', code == -signal.SIGKILL, 'the first run ended with %s, not by SIGKILL' % exit_code(code))
            left_by_dead = leftovers(f, inputs, [])
            run = Run(argv, env, f['out'])
            code = run.wait(RUN_LIMIT)
            v.check('ended', code is not None, 'the second run hung; killed')
            if code is None:
                return
            cleanup = [l for l in run.texts() if CLEANUP_LINE.search(l)]
            if left_by_dead:
                v.notes.append('the dead run left %s' % ','.join(left_by_dead))
                v.check('cleanup-line', len(cleanup) == 1, 'the dead run left %s; the second run said %r' %
                        (', '.join(left_by_dead), cleanup))
        judge(m, cell, f, run, code, outputs, inputs, v)
    finally:
        if run.proc.poll() is None:
            run.kill_group()


def damage_when_written(run, path, v):
    """Damages the archive while the run is stopped right after renaming it into place (the preloaded
    StopAfterRename): after its writing, before its test could read it."""
    deadline = time.monotonic() + 60
    try:
        while not process_stopped(run.proc.pid):
            if time.monotonic() > deadline or run.proc.poll() is not None:
                v.check('phase', False, 'the run never stopped after renaming its archive into place')
                return
            time.sleep(0.005)
        if not os.path.exists(path):
            v.check('phase', False, 'the run stopped, but its archive is not in place')
            return
        damage_archive(path, v)
    finally:
        if run.proc.poll() is None:
            os.kill(run.proc.pid, signal.SIGCONT)


def process_stopped(pid):
    try:
        with open('/proc/%d/stat' % pid) as fh:
            # The state follows the command's closing parenthesis.
            return fh.read().rsplit(')', 1)[1].split()[0] == 'T'
    except (OSError, IndexError):
        return False


def damage_archive(path, v):
    """One byte flipped 64 bytes before the end of the item's compressed data: inflate may not notice it, the
    CRC does."""
    with zipfile.ZipFile(path) as z:
        info = z.infolist()[0]
    with open(path, 'r+b') as fh:
        fh.seek(info.header_offset + 26)
        name_len, extra_len = struct.unpack('<HH', fh.read(4))
        end = info.header_offset + 30 + name_len + extra_len + info.compress_size
        fh.seek(end - 64)
        b = fh.read(1)
        fh.seek(end - 64)
        fh.write(bytes([b[0] ^ 0x10]))
    v.notes.append('archive damaged')


def leftovers(f, inputs, allowed):
    left = []
    for sub in ('job', 'out', 'tmp', 'db'):
        for name in listing(f[sub]):
            if name in inputs[sub] or name in allowed or name == 'run.log' or name.endswith('.log') and sub == 'out':
                continue
            left.append('%s/%s' % (sub, name))
    return left


LOG_LINE = re.compile(r'^(?:[^\t]+:\d{3}\t([^\t]*)|\d\d:\d\d:\d\d:\d{3}: (.*))')


def log_text(line):
    """A log line's text without its time stamp: "<date time>\\t<text>[\\t...]" or "hh:mm:ss:mmm: <text>"."""
    m = LOG_LINE.match(line)
    return (m.group(1) if m.group(1) is not None else m.group(2)).rstrip() if m else line


def judge(m, cell, f, run, code, outputs, inputs, v):
    texts = run.texts()
    spec = KINDS[cell.kind]
    log_texts = []
    if spec['log'] and os.path.exists(os.path.join(f['out'], spec['log'])):
        with open(os.path.join(f['out'], spec['log']), 'rb') as fh:
            log_texts = [log_text(l.decode('utf-8', 'replace').rstrip('\r')) for l in fh.read().splitlines()]
    # After the reader went away the log is what tells; a job without a log has only its outcome.
    piped = cell.fault == 'SIGPIPE'
    told = log_texts if piped else texts
    mail_at = next((i for i, l in enumerate(told) if MAIL_START.match(l)), len(told))
    telling = [l for i, l in enumerate(told) if i < mail_at or STOP_LINE.match(l)]
    # A backup closes its outcome with lines of its own ("Complete.") that tell nothing.
    while telling and spec.get('epilogue') and re.match(spec['epilogue'], telling[-1]):
        telling.pop()
    last = telling[-1] if telling else ''
    shell = exit_code(code)
    truth, why = m.truth(cell, f, outputs, told)
    expected = expected_of(cell)

    v.check('no-crash', code in (0, 1), 'exit %s; stderr %r' % (shell, run.stderr[-300:].decode('utf-8', 'replace')))
    if code == 0:
        v.check('outcome', truth is True, 'exit 0 but %s' % why)
        v.check('outcome', not STOP_LINE.match(last), 'exit 0 after %r' % last)
        for p in spec['done']:
            v.check('outcome', not told or any(re.search(p, l) for l in told), 'exit 0 without %r' % p)
    elif code == 1 and told:
        v.check('outcome', truth is not True, 'exit 1 but the work is all there')
        v.check('outcome', bool(STOP_LINE.match(last) or ERROR_LINE.search(last)),
                'exit 1 and the last line %r names no error or stop' % last)
    if truth is None:
        v.check('outcome', False, why)
    stops = [l for l in texts if STOP_LINE.match(l)]
    if expected == 'stopped' and code == 0 and truth is True and not stops:
        # The stop came once the run's outcome was in place and told (its last result written, its file put in
        # place): the run ended as it would have, which is the truth.
        v.notes.append('the stop came after the run settled')
    elif expected == 'stopped':
        name = 'SIGTERM' if cell.fault.endswith('+SIGTERM') else cell.fault
        v.check('expected', code == 1 and last == 'Stopped by %s.' % name and len(stops) == 1,
                'exit %s, last line %r, %d stop lines' % (shell, last, len(stops)))
    elif expected == 'success':
        v.check('expected', code == 0 and truth is True, 'exit %s, last line %r, %s' % (shell, last, why))
    elif expected == 'failed':
        v.check('expected', code == 1, 'exit %s, last line %r' % (shell, last))
    if truth is not True:
        done = [l for l in told for p in spec['done'] if re.search(p, l)]
        v.check('not-done', not done, 'said %r' % done[:2])
        bragging = [s for s in m.sink.subjects(f['recipient']) if 'Succeeded' in s and 'FAILED' not in s]
        v.check('not-done', not bragging, 'mailed %r' % bragging)
        present = [o for o in outputs if os.path.exists(os.path.join(f['out'], o))]
        if cell.fault != 'damaged-crc' and not why.startswith('the archive is whole'):
            v.check('not-done', not present, 'left %s' % present)
        if cell.kind == 'ebs' and code == 1:
            v.check('told', any('FAILED' in s for s in m.sink.subjects(f['recipient'])),
                    'no failure mail (mails: %r)' % m.sink.subjects(f['recipient']))
    if cell.kind == 'xhd':
        rc, rows, err = m.isql(cell, f, 'select STATUS from BATCH_OPERATIONS where OPERATION_ID = 8;')
        # Only a run that said so may leave it (its server gone, the row could not be written).
        said = any(re.search(r'batch operation \d+ could not be updated', l) for l in told)
        v.check('row', rows[:1] != ['RUNNING'] or said, 'the row reads %r after the run' % rows[:1])
    allowed = list(outputs) if code == 0 or cell.fault == 'damaged-crc' or why.startswith('the archive is whole') else []
    left = leftovers(f, inputs, allowed)
    # A backup whose archive could not be written keeps its volumes where it says (the README names this).
    kept = [p.strip() for l in told if l.startswith('Backup files kept: ') for p in l[19:].split(',')]
    left = [e for e in left if not any(k == os.path.join(f[e.split('/')[0]], e.split('/', 1)[1]) or
                                       k.startswith(os.path.join(f[e.split('/')[0]], e.split('/', 1)[1]) + '/')
                                       for k in kept)]
    if kept:
        v.notes.append('volumes kept as said')
    v.check('nothing-left', not left, 'left %s' % ', '.join(left))
    problem = m.gfix(cell, f)
    if problem and cell.fault in ('SIGKILL+rerun', 'srvkill', 'srvkill+SIGTERM') and 'errors' not in problem.replace('validation errors', ''):
        # A process killed outright may leave orphan pages, as a power cut does: warnings, never errors.
        v.notes.append('after the kill ' + problem)
        problem = ''
    v.check('gfix', not problem, problem)
    v.check('engine', m.engine_works(f['lock']), 'isql-fb fails or hangs with the cell\'s lock folder')
    v.check('engine', m.engine_works(os.environ.get('FIREBIRD_LOCK', '/tmp/firebird')),
            'isql-fb fails or hangs with the machine\'s lock folder')


# ----------------------------------------------------------------------------------------------------------------

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--bin', required=True, help='the folder of dastrel')
    p.add_argument('--password-tool', required=True, help='tnl-faults-password')
    p.add_argument('--preload', help='tnl-faults-preload.so; without it the slow-disk and damaged-archive cells '
                   'are skipped')
    p.add_argument('--representative', action='store_true', help='only the cells of the normal test run')
    p.add_argument('--shared-server', action='store_true', help='only cells that leave the server running')
    p.add_argument('--server-faults', action='store_true', help='only cells that pause or kill the server')
    p.add_argument('-k', dest='pattern', help='only cells whose name matches this regular expression')
    p.add_argument('--jobs', type=int, default=max(1, min(6, (os.cpu_count() or 2) // 2)))
    p.add_argument('--list', action='store_true', help='list the cells and the invariants, run nothing')
    p.add_argument('--keep', action='store_true', help='keep the work folder')
    args = p.parse_args()

    cells = build_matrix()
    if args.representative:
        cells = [c for c in cells if c.representative]
    if args.shared_server:
        cells = [c for c in cells if not c.exclusive]
    if args.server_faults:
        cells = [c for c in cells if c.exclusive]
    if args.pattern:
        cells = [c for c in cells if re.search(args.pattern, c.name)]
    if args.list:
        for c in cells:
            log(c.name)
        log('\ninvariants:')
        for k, t in INVARIANTS.items():
            log('  %-13s %s' % (k, t))
        return 0

    started = time.monotonic()
    m = Matrix(args)
    try:
        log('fault matrix: %d cells, %d at a time, work folder %s' % (len(cells), args.jobs, m.work))
        verdicts = []
        # The cells that pause or kill the server run last, one at a time, beside nothing else.
        shared = [c for c in cells if not c.exclusive]
        alone = [c for c in cells if c.exclusive]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(run_cell, m, c, i) for i, c in enumerate(shared)]
            for fut in concurrent.futures.as_completed(futures):
                verdicts.append(fut.result())
                log(verdicts[-1].line())
        for i, c in enumerate(alone):
            verdicts.append(run_cell(m, c, len(shared) + i))
            log(verdicts[-1].line())
    finally:
        m.close()
    failed = [v for v in verdicts if v.failures]
    passed = [v for v in verdicts if not v.failures and not v.skipped]
    skipped = [v for v in verdicts if v.skipped]
    log('')
    for v in sorted(failed, key=lambda v: v.cell.name):
        log(v.line())
    log('%d passed, %d failed%s (%.0f s)' % (len(passed), len(failed),
                                            ', %d skipped' % len(skipped) if skipped else '',
                                            time.monotonic() - started))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
