// What the call makes of HUBURL, and which answers of a hub are worth
// another attempt, called directly.
#include <gtest/gtest.h>

#include "lobrax_call.h"

#include <string>

namespace {

TEST(CallHub, AddressesAreReadAsTheCallUsesThem) {
    const struct {
        const char *url;
        bool ftp, tls;
        const char *base, *host, *shown;
    } cases[] = {
        {"ftp://hub.example.net", true, false, "ftp://hub.example.net/", "hub.example.net",
         "ftp://hub.example.net/"},
        {"ftp://hub.example.net/qwk/HUB1", true, false, "ftp://hub.example.net/qwk/HUB1/",
         "hub.example.net", "ftp://hub.example.net/qwk/HUB1/"},
        // Explicit TLS: a plain FTP connection that turns to TLS.
        {"ftps://hub.example.net:2121/dir/", true, true, "ftp://hub.example.net:2121/dir/",
         "hub.example.net:2121", "ftps://hub.example.net:2121/dir/"},
        {"FTP://hub.example.net/", true, false, "ftp://hub.example.net/", "hub.example.net",
         "ftp://hub.example.net/"},
        {"ftp://127.0.0.1:21/", true, false, "ftp://127.0.0.1:21/", "127.0.0.1:21",
         "ftp://127.0.0.1:21/"},
        {"ftp://hub.example.net/a%20b/", true, false, "ftp://hub.example.net/a%20b/",
         "hub.example.net", "ftp://hub.example.net/a%20b/"},
        // An HTTP hub's script, unless the address names one; its query kept.
        {"http://hub.example.net", false, false, "http://hub.example.net/qwk.ssjs",
         "hub.example.net", "http://hub.example.net/qwk.ssjs"},
        {"http://hub.example.net:8080/bbs/", false, false,
         "http://hub.example.net:8080/bbs/qwk.ssjs", "hub.example.net:8080",
         "http://hub.example.net:8080/bbs/qwk.ssjs"},
        {"https://hub.example.net/bbs/qwk.ssjs?net=1", false, true,
         "https://hub.example.net/bbs/qwk.ssjs?net=1", "hub.example.net",
         "https://hub.example.net/bbs/qwk.ssjs?net=1"},
        {"HTTPS://hub.example.net/other.ssjs", false, true, "https://hub.example.net/other.ssjs",
         "hub.example.net", "https://hub.example.net/other.ssjs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        hub_url_parts p;
        std::string problem;
        ASSERT_TRUE(hub_parse_url(c.url, &p, &problem)) << problem;
        EXPECT_EQ(p.ftp, c.ftp);
        EXPECT_EQ(p.tls, c.tls);
        EXPECT_EQ(p.base, c.base);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.shown, c.shown);
    }
}

TEST(CallHub, AddressesNoCallCanUseAreRefusedWithTheirFault) {
    const std::string READABLE = "is not an address libcurl can read";
    const std::string CREDENTIALS =
        "holds a user or password: give the user in HUBUSER and the password in HUBPASSFILE only";
    const std::string SCHEME = "must start with ftp://, ftps://, http:// or https://";
    const struct {
        const char *url;
        std::string problem;
    } cases[] = {
        {"", READABLE},
        {"hub.example.net/qwk/", READABLE},
        {"ftp://user:secret@hub.example.net/", CREDENTIALS},
        {"ftp://user@hub.example.net/", CREDENTIALS},
        {"https://:secret@hub.example.net/", CREDENTIALS},
        {"sftp://hub.example.net/", SCHEME},
        {"file:///var/qwk/", SCHEME},
        {"ftp://hub.example.net/dir/#top", "ends in a fragment (#top), which no hub takes: remove it"},
        {"http://hub.example.net/qwk.ssjs#x", "ends in a fragment (#x), which no hub takes: remove it"},
        {"ftp://hub.example.net/dir/?type=i",
         "holds a query (?type=i), which an FTP hub does not take: remove it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        hub_url_parts p;
        std::string problem;
        EXPECT_FALSE(hub_parse_url(c.url, &p, &problem));
        EXPECT_EQ(problem, c.problem);
    }
}

// FTP: a 4xx reply is transient, a 5xx one a refusal. HTTP: a server's 5xx,
// a timeout (408) and "too many requests" (429) are transient, other 4xx not.
TEST(CallHub, TransientCodesAreWorthAnotherAttempt) {
    const struct {
        bool ftp;
        long code;
        bool again;
    } cases[] = {
        {true, 421, true},   {true, 425, true},   {true, 450, true},   {true, 400, true},
        {true, 499, true},   {true, 500, false},  {true, 530, false},  {true, 550, false},
        {true, 553, false},  {true, 399, false},  {true, 226, false},  {true, 0, false},
        {false, 500, true},  {false, 502, true},  {false, 503, true},  {false, 599, true},
        {false, 408, true},  {false, 429, true},  {false, 400, false}, {false, 401, false},
        {false, 403, false}, {false, 404, false}, {false, 499, false}, {false, 200, false},
        {false, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hub_transient_code(c.ftp, c.code), c.again)
            << (c.ftp ? "FTP " : "HTTP ") << c.code;
}

} // namespace
