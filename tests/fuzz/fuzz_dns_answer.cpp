// DNS answers, as any server may send them: every input decodes or raises the decoder's own error, never reads
// past its end nor loops on compression pointers; a message decodes the same each time; it holds no more
// records than its bytes can carry; a name the host-name check passes holds host-name characters only.
#include "FuzzSupport.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.DNS.Message.h"
#include "Tarnel.Network.DNS.h"

using namespace tarnel;

namespace {

bool OnlyHostNameCharacters(const QString& name)
{
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_'
              || u == '.'))
            return false;
    }
    return !name.startsWith(QLatin1Char('.')) && !name.endsWith(QLatin1Char('.'))
           && !name.contains(QStringLiteral(".."));
}

void CheckName(const QString& name)
{
    if (IsHostName(name))
        FUZZ_CHECK(OnlyHostNameCharacters(name), fuzz::Show(name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    TDNSMessage message;
    try {
        message = DecodeDNSMessage(bytes);
    } catch (const ETarnelError& e) {
        FUZZ_CHECK(e.message().startsWith(QStringLiteral("Malformed DNS answer: ")), fuzz::Show(e.message()));
        return 0;
    }
    // A header of 12 bytes, then at least 11 for each record (a root or pointer name and the fixed fields).
    FUZZ_CHECK(size >= 12 && static_cast<size_t>(message.Answers.size()) <= (size - 12) / 11,
               std::to_string(message.Answers.size()) + " records in " + std::to_string(size) + " bytes");
    FUZZ_CHECK(DNSAnswerLines(message, kDNSTypeAll).size() == message.Answers.size(), "a record without its line");
    const TDNSMessage again = DecodeDNSMessage(bytes);
    FUZZ_CHECK(again.Answers.size() == message.Answers.size(), "decoded twice, different");
    for (qsizetype i = 0; i < message.Answers.size(); ++i) {
        const TDNSRecord& r = message.Answers[i];
        FUZZ_CHECK(again.Answers[i].Text == r.Text && again.Answers[i].Name == r.Name, fuzz::Show(r.Text));
        CheckName(r.Name);
        if (r.Type == 12)
            CheckName(r.Text);
    }
    return 0;
}
