#include "vexo/foundation/url.hpp"

#include <gtest/gtest.h>

namespace vexo {
namespace {

struct UrlCase {
  std::string_view input;
  std::string_view href;  // empty: parsing fails
};

// Inputs and results as browsers following the URL Standard give them.
constexpr UrlCase kCases[] = {
    // Scheme and authority slashes.
    {"HTTP://EXAMPLE.com", "http://example.com/"},
    {"http:example.com/a", "http://example.com/a"},
    {"https:\\\\\\example.com\\a\\b", "https://example.com/a/b"},
    {"  \t https://exa\nmple.com/ \x01", "https://example.com/"},
    {"example.com", ""},
    {"127.0.0.1:8080", ""},
    {"http://", ""},
    {"http://user@/", ""},
    // Ports.
    {"http://example.com:80/", "http://example.com/"},
    {"https://example.com:443", "https://example.com/"},
    {"https://example.com:80", "https://example.com:80/"},
    {"http://example.com:/", "http://example.com/"},
    {"http://example.com:0080/", "http://example.com/"},
    {"http://example.com:65535/", "http://example.com:65535/"},
    {"http://example.com:65536/", ""},
    {"http://example.com:8a/", ""},
    {"http://example.com:-1/", ""},
    // IPv4 forms.
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0x7F000001/", "http://127.0.0.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://1.2.3.4.5/", ""},
    {"http://256.0.0.1/", ""},
    {"http://1.2.3.256/", ""},
    {"http://1.2.65536/", ""},
    {"http://1.2.65535/", "http://1.2.255.255/"},
    {"http://4294967296/", ""},
    {"http://09.1/", ""},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://1.2.3.09/", ""},
    {"http://foo.0x4/", ""},
    {"http://foo.09a/", "http://foo.09a/"},
    {"http://%31%32%37.1/", "http://127.0.0.1/"},
    // IPv6 literals.
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
    {"http://[2001:DB8::]/", "http://[2001:db8::]/"},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", ""},
    {"http://[::1::]/", ""},
    {"http://[:1]/", ""},
    {"http://[1:]/", ""},
    {"http://[::127.0.0.01]/", ""},
    {"http://[::1.2.3]/", ""},
    {"http://[::1/", ""},
    {"http://[g::1]/", ""},
    // Hosts.
    {"http://exa mple.com/", ""},
    {"http://exa%20mple.com/", ""},
    {"http://a<b/", ""},
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://b\xc3\xbc\x63her.de/", ""},
    {"http://xn--bcher-kva.de/", ""},
    {"http://www.XN--bcher-kva.de/", ""},
    {"http://a.xN--b/", ""},
    {"http://%78n--b.de/", ""},
    {"http://xn-b.de/", "http://xn-b.de/"},
    {"http://axn--b.de/", "http://axn--b.de/"},
    // Credentials.
    {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
    {"https://a@b@example.com/", "https://a%40b@example.com/"},
    {"https://:@example.com/", "https://example.com/"},
    // Paths.
    {"http://h/a/./b/../c", "http://h/a/c"},
    {"http://h/a/b/..", "http://h/a/"},
    {"http://h/a/.", "http://h/a/"},
    {"http://h/../../x", "http://h/x"},
    {"http://h/a/%2e%2E/b", "http://h/b"},
    {"http://h/a/.%2e", "http://h/"},
    {"http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|"},
    {"http://h/\xc3\xa9", "http://h/%C3%A9"},
    {"http://h/%zz", "http://h/%zz"},
    // Query and fragment: empty differs from absent.
    {"http://h/?", "http://h/?"},
    {"http://h/#", "http://h/#"},
    {"http://h?q=a b'\"#f g`", "http://h/?q=a%20b%27%22#f%20g%60"},
    {"http://h/p?a?b#c#d", "http://h/p?a?b#c#d"},
    // Other schemes keep their host and path opaque.
    {"mailto:someone@example.com", "mailto:someone@example.com"},
    {"foo://Host/a/../b", "foo://Host/b"},
    {"foo:/a", "foo:/a"},
    {"foo://", "foo://"},
};

TEST(ParseUrl, StandardBehaviour) {
  for (const auto& [input, href] : kCases) {
    auto url = parse_url(input);
    if (href.empty()) {
      EXPECT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << input << ": " << url.error();
      EXPECT_EQ(url->href(), href) << input;
    }
  }
}

struct RelativeCase {
  std::string_view base;
  std::string_view input;
  std::string_view href;  // empty: resolving fails
};

// References resolved against a base as browsers following the URL Standard resolve them.
constexpr RelativeCase kRelativeCases[] = {
    // Path-relative, merged with the base's directory, dot segments removed.
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
    {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "..", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../..", "http://a/"},
    {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
    {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
    {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "%2E%2e/g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "g?y/./x#s/../x", "http://a/b/c/g?y/./x#s/../x"},
    {"http://a/b/c/d;p?q", "a b", "http://a/b/c/a%20b"},
    {"http://a/b/c/d;p?q", ":g", "http://a/b/c/:g"},
    {"http://a/b/c/d;p?q", "  g\t ", "http://a/b/c/g"},
    {"http://a/b/", "g", "http://a/b/g"},
    {"http://a", "g", "http://a/g"},
    {"http://a", "..", "http://a/"},
    {"https://u:p@a:8443/b/c", "d?x", "https://u:p@a:8443/b/d?x"},
    {"http://[::1]:81/b/c", "d", "http://[::1]:81/b/d"},
    // Path-absolute: the base's credentials, host and port stay.
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
    {"https://u:p@a:8443/b/c", "/x", "https://u:p@a:8443/x"},
    // Scheme-relative: only the scheme stays.
    {"http://a/b/c/d;p?q", "//g", "http://g/"},
    {"https://u:p@a:8443/b", "//G:443/x", "https://g/x"},
    {"http://a/b", "///g/h", "http://g/h"},
    {"http://a/b", "//0x7f.1:8080", "http://127.0.0.1:8080/"},
    {"http://a/b", "//", ""},
    {"http://a/b", "//u@/x", ""},
    {"http://a/b", "//g:65536/", ""},
    {"http://a/b", "//xn--bcher-kva.de/", ""},
    // Query-only and fragment-only.
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "?", "http://a/b/c/d;p?"},
    {"http://a/b/c/d;p?q", "?'", "http://a/b/c/d;p?%27"},
    {"http://a/b/c/d;p?q#f", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q#f", "#", "http://a/b/c/d;p?q#"},
    {"http://a/b/c/d;p?q#f", "?y#s", "http://a/b/c/d;p?y#s"},
    // The empty reference is the base without its fragment.
    {"http://a/b/c/d;p?q#f", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p#f", " \t", "http://a/b/c/d;p"},
    // The base's own scheme is relative; another scheme is absolute.
    {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "HTTP:g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q#f", "http:", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", "http:/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "http://g", "http://g/"},
    {"http://a/b/c/d;p?q", "http:\\\\g\\h", "http://g/h"},
    {"http://a/b/c/d;p?q", "https:g", "https://g/"},
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"http://a/b/c/d;p?q", "mailto:x@y", "mailto:x@y"},
    {"ws://a/b/c", "wss:g", "wss://g/"},
    // Backslashes are slashes.
    {"http://a/b/c/d;p?q", "\\g", "http://a/g"},
    {"http://a/b/c/d;p?q", "\\\\g\\h", "http://g/h"},
    {"http://a/b/c/d;p?q", "/\\g", "http://g/"},
    {"http://a/b/c/d;p?q", "g\\h", "http://a/b/c/g/h"},
    {"http://a/b/c/d;p?q", "..\\g", "http://a/b/g"},
};

TEST(ParseUrl, ResolvesAgainstABase) {
  for (const auto& [base_text, input, href] : kRelativeCases) {
    SCOPED_TRACE(std::string(base_text) + " + " + std::string(input));
    auto base = parse_url(base_text);
    ASSERT_TRUE(base.has_value()) << base.error();
    auto url = parse_url(input, *base);
    if (href.empty()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->href(), href);
      // The fields agree with the text, as if the result had been parsed on its own.
      auto alone = parse_url(href);
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(url->host_kind, alone->host_kind);
      EXPECT_EQ(url->ipv4, alone->ipv4);
      EXPECT_EQ(url->ipv6, alone->ipv6);
      EXPECT_EQ(url->port, alone->port);
      EXPECT_EQ(url->origin(), alone->origin());
    }
  }
}

// Every accepted case of both tables is a fixed point: parsing its serialisation gives the
// same serialisation back.
TEST(ParseUrl, SerialisationOfEveryAcceptedCaseParsesToItself) {
  std::vector<std::string> accepted;
  for (const auto& c : kCases) {
    if (auto url = parse_url(c.input)) accepted.push_back(url->href());
  }
  for (const auto& c : kRelativeCases) {
    if (auto url = parse_url(c.input, *parse_url(c.base))) accepted.push_back(url->href());
  }
  for (const auto& href : accepted) {
    auto again = parse_url(href);
    ASSERT_TRUE(again.has_value()) << href << ": " << again.error();
    EXPECT_EQ(again->href(), href);
  }
}

TEST(ParseUrl, FailureTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"example.com", "missing scheme"},
      {"http://b\xc3\xbc\x63her.de/", "internationalised domain names are not supported"},
      {"http://xn--bcher-kva.de/", "internationalised domain names are not supported"},
      {"https://www.Xn--Bcher-Kva.de/", "internationalised domain names are not supported"},
      {"http://h:x/", "invalid port"},
      // A port needs a host to be the port of, in any scheme.
      {"x-app://:8080/", "empty host"},
  };
  for (auto [input, text] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), text) << input;
  }
  auto base = parse_url("http://a/b");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(parse_url("//xn--bcher-kva.de", *base).error(),
            "internationalised domain names are not supported");
  // Browsers resolve these too; here only a special base resolves references.
  for (auto [base_text, input] : {std::pair{"foo://a/b", "g"}, std::pair{"mailto:x@y", "#f"}}) {
    EXPECT_EQ(parse_url(input, *parse_url(base_text)).error(),
              "relative URL without a special base");
  }
}

TEST(ParseUrl, Components) {
  auto url = parse_url("https://u:p@Example.COM:8443/a?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host_kind, HostKind::Domain);
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_FALSE(url->opaque_path);

  auto bare = parse_url("https://example.com");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  EXPECT_EQ(bare->path, "/");

  auto mail = parse_url("mailto:x");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_FALSE(mail->has_host());
}

TEST(ParseUrl, Origin) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://EXAMPLE.com:443/", "https://example.com"},
      {"https://example.com:8443/x?y#z", "https://example.com:8443"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:80/", "http://[::1]"},
      {"mailto:x", "null"},
      {"file:///etc/passwd", "null"},
  };
  for (auto [input, origin] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(ParseUrl, LoopbackLiterals) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:1/", true},
      {"http://127.255.0.9/", true},
      {"http://0x7f.1/", true},
      {"http://[::1]/", true},
      {"http://localhost/", false},
      {"http://10.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://128.0.0.1/", false},
  };
  for (auto [input, loopback] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->is_loopback_literal(), loopback) << input;
  }
}

TEST(FormUrlencode, EncodesAllButTheUnreservedFew) {
  EXPECT_EQ(form_urlencode("model:pub/name@1.0.0"), "model%3Apub%2Fname%401.0.0");
  EXPECT_EQ(form_urlencode("a b+c~*-._!'()"), "a+b%2Bc%7E*-._%21%27%28%29");
  EXPECT_EQ(form_urlencode("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(percent_encode_component("a b/c~!'()*%"), "a%20b%2Fc~!'()*%25");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// Serialising a parsed URL and parsing it again gives the same URL, for arbitrary input built
// from the characters the parser treats specially.
TEST(ParseUrl, SerialisationIsStable) {
  constexpr std::string_view kPieces[] = {
      "http://", "https:", "foo:", "//", "/",        "\\",   ".",    "..", "%2e", "%", "%41",
      "@",       ":",      "[",    "]",  "::1",      "127",  "0x7f", "1",  "9",   "?", "#",
      " ",       "\t",     "a",    "B",  "\xc3\xa9", "\x01", "'",    "^",  "|",   "{", "0",
  };
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input(kPieces[next() % 3]);
    const auto length = next() % 12;
    for (std::uint32_t j = 0; j < length; ++j) {
      input += kPieces[next() % std::size(kPieces)];
    }
    auto url = parse_url(input);
    if (!url) continue;
    ++parsed;
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << input << " -> " << url->href() << ": " << again.error();
    EXPECT_EQ(again->href(), url->href()) << input;
    EXPECT_EQ(again->origin(), url->origin()) << input;
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace vexo
