// Services manager answers to a query of an action that reads its input: an answer is read or refused as
// malformed, never read past its end; what was read, sent back in the server's own form, reads the same.
#include "FirebirdClient/FbService.h"
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"

using tarnel::platform::EFIBError;
using tarnel::platform::FbService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray answer = tarnel::fuzz::Bytes(data, size);
    FbService::InputPoll first;
    try {
        first = FbService::parseInputAnswer(answer);
    } catch (const EFIBError&) {
        return 0;
    }
    FUZZ_CHECK((first.kind == FbService::Poll::Kind::Line) == !first.line.isEmpty(), tarnel::fuzz::Show(first.line));
    const QByteArray lineBytes = tarnel::ToWindows1252(first.line);
    FUZZ_CHECK(lineBytes.size() <= answer.size(), std::to_string(lineBytes.size()));

    QByteArray again;
    again.append(char(isc_info_svc_stdin));
    for (int i = 0; i < 4; ++i)
        again.append(static_cast<char>((first.requested >> (8 * i)) & 0xFF));
    if (first.kind == FbService::Poll::Kind::NothingYet && first.requested == 0)
        again.append(char(isc_info_svc_timeout));
    again.append(char(isc_info_svc_line));
    again.append(static_cast<char>(lineBytes.size() & 0xFF));
    again.append(static_cast<char>((lineBytes.size() >> 8) & 0xFF));
    again.append(lineBytes);
    again.append(char(isc_info_end));
    const FbService::InputPoll second = FbService::parseInputAnswer(again);
    FUZZ_CHECK(second.kind == first.kind, std::to_string(static_cast<int>(first.kind)));
    FUZZ_CHECK(second.requested == first.requested, std::to_string(first.requested));
    FUZZ_CHECK(second.line == first.line, tarnel::fuzz::Show(first.line) + " / " + tarnel::fuzz::Show(second.line));
    return 0;
}
