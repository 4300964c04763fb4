// Parses, expands and shortens a million IPv4 and IPv6 texts with the address units, and the same texts
// with glibc's inet_pton plus inet_ntop, and prints the time of ours as a ratio of glibc's.
// Usage: bench_ip_texts [count [rounds]]   (default 1000000 texts, half of each version; 7 rounds)
#include "Tarnel.IP.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Texts as people write them: IPv4 without leading zeros, IPv6 in a short form with a zero run.
void MakeInputs(int count, std::vector<QString>& texts, std::vector<std::string>& latin1)
{
    std::mt19937_64 random(1);
    for (int i = 0; i < count; ++i) {
        char buffer[INET6_ADDRSTRLEN];
        if (i % 2 == 0) {
            const uint32_t v = static_cast<uint32_t>(random());
            std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
        } else {
            unsigned char bytes[16];
            for (auto& b : bytes)
                b = static_cast<unsigned char>(random());
            const int zeroFrom = 2 + int(random() % 4);
            for (int z = zeroFrom * 2; z < zeroFrom * 2 + 4; ++z)
                bytes[z] = 0;
            inet_ntop(AF_INET6, bytes, buffer, sizeof buffer);
        }
        latin1.emplace_back(buffer);
        texts.push_back(QString::fromLatin1(buffer));
    }
}

// Nanoseconds of one pass over every text; the sum keeps the work from being optimised away.
qint64 OursPass(const std::vector<QString>& texts, size_t& check)
{
    QElapsedTimer timer;
    timer.start();
    for (const QString& text : texts) {
        const QString expanded = tarnel::ExpandIPAddress(text, true);
        const QString shortForm = tarnel::ShortenIPAddress(expanded, true);
        check += expanded.size() + shortForm.size();
    }
    return timer.nsecsElapsed();
}

qint64 GlibcPass(const std::vector<std::string>& texts, size_t& check)
{
    QElapsedTimer timer;
    timer.start();
    for (const std::string& text : texts) {
        unsigned char bytes[16];
        char out[INET6_ADDRSTRLEN];
        const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (inet_pton(family, text.c_str(), bytes) != 1 || !inet_ntop(family, bytes, out, sizeof out)) {
            std::fprintf(stderr, "glibc refused %s\n", text.c_str());
            std::exit(1);
        }
        check += std::char_traits<char>::length(out);
    }
    return timer.nsecsElapsed();
}

qint64 Median(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_ip_texts [count [rounds]]\n");
        return 2;
    }
    std::vector<QString> texts;
    std::vector<std::string> latin1;
    MakeInputs(count, texts, latin1);

    // Rounds taken in turn, each side first in every other round, so that the machine's other work falls on
    // both; the medians are compared.
    std::vector<qint64> ours, glibc;
    size_t oursCheck = 0, glibcCheck = 0;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            ours.push_back(OursPass(texts, oursCheck));
            glibc.push_back(GlibcPass(latin1, glibcCheck));
        } else {
            glibc.push_back(GlibcPass(latin1, glibcCheck));
            ours.push_back(OursPass(texts, oursCheck));
        }
    }
    const qint64 oursNs = Median(ours);
    const qint64 glibcNs = Median(glibc);
    std::printf("texts: %d (half IPv4, half IPv6), %d rounds; checksums %zu %zu\n", count, rounds, oursCheck,
                glibcCheck);
    std::printf("tarnel parse+expand+shorten: %.1f ms (%.0f ns/text), median\n", oursNs / 1e6,
                double(oursNs) / count);
    std::printf("glibc inet_pton+inet_ntop:   %.1f ms (%.0f ns/text), median\n", glibcNs / 1e6,
                double(glibcNs) / count);
    std::printf("ratio tarnel/glibc: %.2f\n", double(oursNs) / double(glibcNs));
    return 0;
}
