// URL parsing, rendering, query reading and encoding, and the masking of secrets.
#include <gtest/gtest.h>

#include <string>

#include "http/escape.hpp"
#include "http/url.hpp"

namespace {

using pc::parseURL;
using pc::Query;

// An input that must fail to parse, together with the full error text expected for it.
struct ErrorCase {
    std::string input;
    std::string text;
};

// Each message has the form parse "<input>": <reason>. For a host:port the port is quoted with its
// colon, while after a bracketed host it is quoted as found ("x").
TEST(ParseURL, ReportsEveryReasonWithItsFullText) {
    const ErrorCase cases[] = {
        {":8085/ws", R"(parse ":8085/ws": missing protocol scheme)"},
        {"127.0.0.1:8085/ws",
         R"(parse "127.0.0.1:8085/ws": first path segment in URL cannot contain colon)"},
        {"ws://host:x/ws", R"(parse "ws://host:x/ws": invalid port ":x" after host)"},
        {"ws://host:80a", R"(parse "ws://host:80a": invalid port ":80a" after host)"},
        {"ws://[::1]x/", R"(parse "ws://[::1]x/": invalid port "x" after host)"},
        {"ws://[::1/ws", R"(parse "ws://[::1/ws": missing ']' in host)"},
        {"ws://h/a%zzb", R"(parse "ws://h/a%zzb": invalid URL escape "%zz")"},
        {"ws://h/a%2", R"(parse "ws://h/a%2": invalid URL escape "%2")"},
        {"ws://h/a%", R"(parse "ws://h/a%": invalid URL escape "%")"},
        // A host may escape only non-ASCII bytes.
        {"ws://h%41/", R"(parse "ws://h%41/": invalid URL escape "%41")"},
        // A zone may not escape what it could not hold plainly.
        {"ws://[fe80::1%25a%2Fb]/", R"(parse "ws://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
        {"ws://h o/", R"(parse "ws://h o/": invalid character " " in host name)"},
        {"ws://h{/", R"(parse "ws://h{/": invalid character "{" in host name)"},
        {"ws://h/\n", R"(parse "ws://h/\n": url: invalid control character in URL)"},
        {"ws://h/\x7f", R"(parse "ws://h/\x7f": url: invalid control character in URL)"},
        {"ws://u<s@h/", R"(parse "ws://u<s@h/": url: invalid userinfo)"},
        {"ws://us\xc3\xa9r@h/", "parse \"ws://us\xc3\xa9r@h/\": url: invalid userinfo"},
        // An "@" with no ":" before it holds no password, however malformed the text.
        {"ws://us er/x@h/", R"(parse "ws://us er/x@h/": invalid character " " in host name)"},
        // The value is shown up to its first "#"...
        {"ws://h:x/#frag", R"(parse "ws://h:x/": invalid port ":x" after host)"},
        // ...unless only the fragment is bad.
        {"ws://h/#frag%zz", R"(parse "ws://h/#frag%zz": invalid URL escape "%zz")"},
        {"ws://h/x#a\x01", R"(parse "ws://h/x#a\x01": url: invalid control character in URL)"},
    };
    // ASSERT_FALSE ensures u.error() is only read on a failed parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = parseURL(c.input);
        ASSERT_FALSE(u.has_value());
        EXPECT_EQ(u.error().text, c.text);
    }
}

// The values of the token and branch_api_key query keys and the userinfo password show as "xxxxx"
// in both the quoted input and the reason; an empty value such as "token=" is left as it is.
TEST(ParseURL, ParseErrorsMaskSecrets) {
    const ErrorCase cases[] = {
        {"ws://h:x/ws?token=s3cret&restaurant_id=1",
         R"(parse "ws://h:x/ws?token=xxxxx&restaurant_id=1": invalid port ":x" after host)"},
        {"ws://h:x/ws?branch_api_key=k3y",
         R"(parse "ws://h:x/ws?branch_api_key=xxxxx": invalid port ":x" after host)"},
        {"ws://h:x/ws?token=&a=1",
         R"(parse "ws://h:x/ws?token=&a=1": invalid port ":x" after host)"},
        {"ws://u:pw@h:x/", R"(parse "ws://u:xxxxx@h:x/": invalid port ":x" after host)"},
        // The quoted piece of the reason comes from the password.
        {"ws://u:p%zz@h/", R"(parse "ws://u:xxxxx@h/": invalid URL escape "xxxxx")"},
        // A "#" in the password cuts the value shown; the cut piece reads as a port.
        {"ws://u:p#ss@h/", R"(parse "ws://u:xxxxx": invalid port "xxxxx" after host)"},
        // A "/" in the password ends the authority early: the password reads as a port.
        {"ws://user:PA/SSWORD@127.0.0.1:1/ws",
         R"(parse "ws://user:xxxxx@127.0.0.1:1/ws": invalid port "xxxxx" after host)"},
        // In a text that does not parse, any "@" may still end the password, so the mask runs
        // to the last one, past a "/" and past an "@" that a path might hold.
        {"ws://u:p/a@h/x@y", R"(parse "ws://u:xxxxx@y": invalid port "xxxxx" after host)"},
        {"ws://u:p@h:bad/x@y", R"(parse "ws://u:xxxxx@y": invalid port "xxxxx" after host)"},
        {"ws://h:bad/a@b", R"(parse "ws://h:xxxxx@b": invalid port "xxxxx" after host)"},
        {"ws://u:p@h:bad/ws", R"(parse "ws://u:xxxxx@h:bad/ws": invalid port ":bad" after host)"},
        // Only the fragment is bad: the rest parsed with the password's digits as a port.
        {"ws://u:1/a@h/#%zz", R"(parse "ws://u:xxxxx@h/#%zz": invalid URL escape "%zz")"},
        {"ws://h/?branch_api_key=k&x=1#%zz",
         R"(parse "ws://h/?branch_api_key=xxxxx&x=1#%zz": invalid URL escape "%zz")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = parseURL(c.input);
        ASSERT_FALSE(u.has_value());
        EXPECT_EQ(u.error().text, c.text);
    }
}

// The expected values show that the scheme is lowercased while the host keeps its case, and that
// hostname drops brackets and turns a zone's "%25" into "%". rawPath is set only when the decoded
// path would escape differently ("a%2Fb"), and requestTarget escapes the path, adds the query and
// falls back to "/" when the path is empty.
TEST(ParseURL, SplitsTheParts) {
    struct Case {
        std::string input;
        std::string scheme, opaque, username, password, host, hostname, port, path, rawPath,
            rawQuery, fragment, requestTarget;
        // Only the userinfo case sets this; every other case keeps the default of false.
        bool hasUserInfo = false;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8085/ws", "ws", "", "", "", "127.0.0.1:8085", "127.0.0.1", "8085", "/ws",
         "", "", "", "/ws"},
        {"WS://Example.COM/ws?b=1#f", "ws", "", "", "", "Example.COM", "Example.COM", "", "/ws", "",
         "b=1", "f", "/ws?b=1"},
        {"wss://[::1]:8443/a b", "wss", "", "", "", "[::1]:8443", "::1", "8443", "/a b", "", "", "",
         "/a%20b"},
        {"ws://[fe80::1%25eth0]:80/", "ws", "", "", "", "[fe80::1%eth0]:80", "fe80::1%eth0", "80",
         "/", "", "", "", "/"},
        {"ws://h/a%2Fb", "ws", "", "", "", "h", "h", "", "/a/b", "/a%2Fb", "", "", "/a%2Fb"},
        {"ws://h", "ws", "", "", "", "h", "h", "", "", "", "", "", "/"},
        {"ws://h:/", "ws", "", "", "", "h:", "h", "", "/", "", "", "", "/"},
        {"ws://u:p%40ss@h/", "ws", "", "u", "p@ss", "h", "h", "", "/", "", "", "", "/", true},
        // No "//" after the scheme: the host name reads as the scheme.
        {"localhost:8085/ws", "localhost", "8085/ws", "", "", "", "", "", "", "", "", "", "8085/ws"},
        {"", "", "", "", "", "", "", "", "", "", "", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = parseURL(c.input);
        ASSERT_TRUE(u.has_value()) << u.error().text;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->opaque, c.opaque);
        EXPECT_EQ(u->hasUserInfo, c.hasUserInfo);
        EXPECT_EQ(u->username, c.username);
        EXPECT_EQ(u->password, c.password);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->hostname(), c.hostname);
        EXPECT_EQ(u->port(), c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->rawPath, c.rawPath);
        EXPECT_EQ(u->rawQuery, c.rawQuery);
        EXPECT_EQ(u->fragment, c.fragment);
        // The request target never carries the fragment ("#f" is dropped from "/ws?b=1").
        EXPECT_EQ(u->requestTarget(), c.requestTarget);
    }
}

// Rendering must be stable: text rendered once, parsed and rendered again comes out identical, and
// its scheme, host, path and fragment survive the trip.
TEST(RenderURL, RoundTrips) {
    struct Case {
        std::string input;
        std::string rendered;
    };
    // An empty query "?" is kept on rendering, while an empty fragment "#" is dropped.
    const Case cases[] = {
        {"ws://127.0.0.1:8085/ws", "ws://127.0.0.1:8085/ws"},
        {"WSS://example.com/ws?a=1&b=%2f#frag", "wss://example.com/ws?a=1&b=%2f#frag"},
        {"ws://[fe80::1%25eth0]:80/", "ws://[fe80::1%25eth0]:80/"},
        {"ws://[::1]:8085/ws", "ws://[::1]:8085/ws"},
        // A validly encoded path goes out as written, whatever its own choices.
        {"ws://h/a%2fb", "ws://h/a%2fb"},
        {"ws://h/%41!", "ws://h/%41!"},
        // Otherwise it is escaped again.
        {"ws://h/a b", "ws://h/a%20b"},
        {"ws://h/\xc3\xa9", "ws://h/%C3%A9"},
        {"ws://\xc3\xbc.example/", "ws://%C3%BC.example/"},
        {"ws://u:p%20w@h/", "ws://u:p%20w@h/"},
        {"ws://@h/", "ws://@h/"},
        {"ws://h/p?", "ws://h/p?"},
        {"ws://h/p#", "ws://h/p"},
        {"ws://h/p#a b", "ws://h/p#a%20b"},
        {"ws:///p", "ws:///p"},
        {"localhost:8085/ws?x=1", "localhost:8085/ws?x=1"},
        {"//h/p", "//h/p"},
        {"/rel/path", "/rel/path"},
        {"*", "*"},
        {"", ""},
        // A zone reads back whether its non-ASCII bytes were escaped or not.
        {"ws://[fe80::1%25\xc3\xa9]/", "ws://[fe80::1%25%C3%A9]/"},
        {"ws://[fe80::1%25%C3%A9]/", "ws://[fe80::1%25%C3%A9]/"},
        // Relative references: an escaped colon in the first segment or an escaped slash at
        // the start stays escaped, or the text would read as a scheme or an authority.
        {"a%3Ab/c d", "a%3Ab/c%20d"},
        {"/%2Fh/a b", "/%2Fh/a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = parseURL(c.input);
        ASSERT_TRUE(u.has_value()) << u.error().text;
        std::string text = pc::renderURL(*u);
        EXPECT_EQ(text, c.rendered);
        auto again = parseURL(text);
        ASSERT_TRUE(again.has_value()) << again.error().text;
        // Rendering the reparsed URL must give the same text, not escape it a second time.
        EXPECT_EQ(pc::renderURL(*again), text);
        EXPECT_EQ(again->scheme, u->scheme);
        EXPECT_EQ(again->host, u->host);
        EXPECT_EQ(again->path, u->path);
        EXPECT_EQ(again->fragment, u->fragment);
    }
}

// The host is set directly, without parsing. Sub-delimiters, ":", brackets, "<>\"" and the
// unreserved marks stay as they are, while the space, the non-ASCII bytes, "/" and "%" are escaped
// with capital hex.
TEST(RenderURL, EscapesHostBytes) {
    pc::URL u;
    u.scheme = "ws";
    u.host = "a b!$&'()*+,;=:[]<>\"-_.~\xc3\xa9/%";
    EXPECT_EQ(pc::renderURL(u), "ws://a%20b!$&'()*+,;=:[]<>\"-_.~%C3%A9%2F%25");
}

// Pieces split on "&" only: a piece holding ";" is dropped whole, so "a=1;b=2" gives nothing. A
// bad escape in either the key or the value drops that pair, a key with no "=" gets "", the first
// "=" splits key from value, and "+" reads as a space.
TEST(Query, ReadDropsUnreadablePieces) {
    struct Case {
        std::string raw;
        Query want;
    };
    const Case cases[] = {
        {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
        {"x;y=1&a=1", {{"a", {"1"}}}},
        {"a=1;b=2", {}},
        {"bad=%zz&ok=1", {{"ok", {"1"}}}},
        {"%zz=1&ok=%4", {}},
        {"k", {{"k", {""}}}},
        {"&&a=1&", {{"a", {"1"}}}},
        {"a=b=c", {{"a", {"b=c"}}}},
        {"a+b=c+d%20e", {{"a b", {"c d e"}}}},
        {"a=%41%6a%2f", {{"a", {"Aj/"}}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(pc::parseQuery(c.raw), c.want);
    }
}

// Encoding uses capital hex, escapes "/", writes a space as "+" and sorts the keys, while the
// values of one key stay in their original order (b=2 before b=1).
TEST(Query, EncodeNormalisesEscapes) {
    struct Case {
        std::string raw;
        std::string encoded;
    };
    const Case cases[] = {
        {"p=%2f", "p=%2F"},
        {"p=/", "p=%2F"},
        {"p=%20", "p=+"},
        {"p=+", "p=+"},
        {"b=2&a=1&b=1", "a=1&b=2&b=1"},
        {"k", "k="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(pc::encodeQuery(pc::parseQuery(c.raw)), c.encoded);
    }
}

TEST(Query, EncodeEscapesKeysAndValuesAlike) {
    struct Case {
        Query q;
        std::string encoded;
    };
    // A key with an empty list of values produces no text, so {"empty", {}} encodes to "".
    const Case cases[] = {
        {{{"k", {"a b&c \xc3\xa9"}}}, "k=a+b%26c+%C3%A9"},
        {{{"-_.~", {"AZaz09-_.~"}}}, "-_.~=AZaz09-_.~"},
        {{{"k", {"%\x01\x7f?=#;/:@+"}}}, "k=%25%01%7F%3F%3D%23%3B%2F%3A%40%2B"},
        {{{"a key", {"", "v"}}}, "a+key=&a+key=v"},
        // Keys in byte order: capitals before small letters, non-ASCII last.
        {{{"b", {"1"}}, {"\xc3\xa9", {"2"}}, {"B", {"3"}}, {"a", {"4"}}},
         "B=3&a=4&b=1&%C3%A9=2"},
        {{{"empty", {}}}, ""},
        {{}, ""},
        {{{"restaurant_id", {"1"}}, {"branch_id", {"101"}}, {"printer_id", {"kitchen"}},
          {"token", {""}}},
         "branch_id=101&printer_id=kitchen&restaurant_id=1&token="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(pc::encodeQuery(c.q), c.encoded);
    }
    // escape with queryComponent follows the same rules as encodeQuery: a space becomes "+" and
    // "/" becomes "%2F".
    EXPECT_EQ(pc::escape("a b/c", pc::URLPart::queryComponent), "a+b%2Fc");
}

// Only non-empty values of the secret keys are masked, also when the key is escaped (tok%65n),
// along with a non-empty password; "tokens" is left alone. The rest keeps its raw spelling, such
// as "%2f".
TEST(Redaction, RedactedURLMasksSecretsOnly) {
    struct Case {
        std::string input;
        std::string shown;
    };
    // Masking a "#" that falls inside a secret value also hides what follows it, since that text
    // could belong to the secret.
    const Case cases[] = {
        {"ws://h/ws?branch_id=1&token=abc", "ws://h/ws?branch_id=1&token=xxxxx"},
        {"ws://h/ws?branch_api_key=k&printer_id=p", "ws://h/ws?branch_api_key=xxxxx&printer_id=p"},
        {"ws://h/ws?token=&printer_id=p", "ws://h/ws?token=&printer_id=p"},
        {"ws://h/ws?token=&token=abc&token", "ws://h/ws?token=&token=xxxxx&token"},
        {"ws://h/ws?tok%65n=abc&tokens=abc", "ws://h/ws?tok%65n=xxxxx&tokens=abc"},
        {"ws://u:pw@h/ws", "ws://u:xxxxx@h/ws"},
        {"ws://u:@h/ws", "ws://u:@h/ws"},
        {"ws://u@h/ws", "ws://u@h/ws"},
        {"ws://h/a%2fb?z=%2f&a=1#frag", "ws://h/a%2fb?z=%2f&a=1#frag"},
        // A "#" inside a secret value: what follows it is masked as the value's, not shown as
        // a fragment; a fragment after a plain piece stays.
        {"ws://h/ws?token=abc#SECRET", "ws://h/ws?token=xxxxx#xxxxx"},
        {"ws://h/ws?a=1#x&branch_api_key=k", "ws://h/ws?a=1#xxxxx"},
        {"ws://h/ws?token=abc&a=1#frag", "ws://h/ws?token=xxxxx&a=1#frag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = parseURL(c.input);
        ASSERT_TRUE(u.has_value()) << u.error().text;
        EXPECT_EQ(pc::redactedURL(*u), c.shown);
        // The URL itself keeps its secrets for the wire.
        EXPECT_EQ(pc::renderURL(*u), c.input);
    }
}

// Encoding sorts the keys first; each token value is then judged on its own, so "t" is masked and
// the empty one is left.
TEST(Redaction, RedactedURLAfterEncodingKeepsOrder) {
    auto u = parseURL("ws://127.0.0.1:8085/ws");
    ASSERT_TRUE(u.has_value());
    u->rawQuery = pc::encodeQuery({{"branch_api_key", {"k 1"}}, {"branch_id", {"101"}},
                                   {"printer_id", {"kitchen"}}, {"token", {"t", ""}}});
    EXPECT_EQ(pc::renderURL(*u),
              "ws://127.0.0.1:8085/ws?branch_api_key=k+1&branch_id=101&printer_id=kitchen&token=t&token=");
    EXPECT_EQ(pc::redactedURL(*u),
              "ws://127.0.0.1:8085/ws?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&token=xxxxx&token=");
}

// urlSecretSpans finds the secret spans in raw text without parsing it, and maskSpans replaces
// them with "xxxxx"; here the whole input length is passed.
TEST(Redaction, RedactURLTextWorksOnUnparsableText) {
    struct Case {
        std::string input;
        std::string shown;
    };
    // When the text does not parse, the password mask runs from the first ":" to an "@", past "?"
    // and "#". "e=a@b" in a query that parses is not taken as userinfo.
    const Case cases[] = {
        {"ws://u:p@h/?token=t&a=1", "ws://u:xxxxx@h/?token=xxxxx&a=1"},
        {"h:x?token=a b&branch_api_key=%zz", "h:x?token=xxxxx&branch_api_key=xxxxx"},
        {"ws://u:p?w#d@h:x/", "ws://u:xxxxx@h:x/"},
        {"ws://h:80/p?e=a@b", "ws://h:80/p?e=a@b"},
        {"ws://user:PA/SSWORD@127.0.0.1:1/ws", "ws://user:xxxxx@127.0.0.1:1/ws"},
        {"ws://u:p?x@h/", "ws://u:xxxxx@h/"},
        // A text that parses keeps its "@" in the path.
        {"ws://h:80/a@b", "ws://h:80/a@b"},
        {"ws://us er/x@h/", "ws://us er/x@h/"},
        {"ws://u:@h/?token=", "ws://u:@h/?token="},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(pc::maskSpans(c.input, c.input.size(), pc::urlSecretSpans(c.input)), c.shown);
    }
}

// A key is secret only on an exact, case-sensitive match, either as written or after unescaping; a
// key whose escape cannot be read is not secret.
TEST(Redaction, SecretKeysAsWrittenOrUnescaped) {
    const std::pair<std::string, bool> cases[] = {
        {"token", true},          {"branch_api_key", true}, {"%74oken", true},
        {"branch%5Fapi%5Fkey", true}, {"Token", false},     {"token ", false},
        {"tokens", false},        {"api_key", false},       {"%zztoken", false},
        {"", false},
    };
    for (const auto& [key, secret] : cases) EXPECT_EQ(pc::isSecretQueryKey(key), secret) << key;
}

}  // namespace
