/*
 * Pins down the text rules of URL and HTTPHeaders, the digests of SHA256 and the arithmetic of
 * Progress. The URL tests parse an address, then resolve references against it or append paths to
 * it, and compare the text that comes out. The progress test moves two children and reads the
 * effect from their parent, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include "Platform/Crypto/SHA256.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Net/HTTPSession.h"
#include "Platform/Net/URL.h"
#include "tests/support/TestSupport.h"

using platform::URL;

TEST(URL, ParsesResolvesAndEncodes) {
    auto url = URL::parse("https://Hub.Example:8443/a/b?x=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "hub.example");
    EXPECT_EQ(url->origin(), "https://hub.example:8443");
    EXPECT_EQ(URL::parse("http://h/")->origin(), "http://h:80");
    EXPECT_FALSE(URL::parse("not a url"));
    EXPECT_FALSE(URL::parse(""));

    EXPECT_EQ(url->resolving("/c?d=2")->absoluteString(), "https://hub.example:8443/c?d=2");
    EXPECT_EQ(url->resolving("//cdn.example/f")->host(), "cdn.example");
    EXPECT_TRUE(URL::referenceHasHost("https://x/y"));
    EXPECT_TRUE(URL::referenceHasHost("//x/y"));
    EXPECT_FALSE(URL::referenceHasHost("/api/x?y=1"));
    // A colon after a slash belongs to the path, so this is a relative reference and not a scheme.
    EXPECT_FALSE(URL::referenceHasHost("a/b:c"));

    auto base = *URL::parse("https://h/root");
    // A component stays one segment, so its slashes become %2F; a path keeps its slashes and
    // encodes the '#', which would otherwise start a fragment.
    EXPECT_EQ(base.appendingPathComponent("refs/pr/1").absoluteString(), "https://h/root/refs%2Fpr%2F1");
    EXPECT_EQ(base.appendingPath("sub dir/a#b.json").absoluteString(), "https://h/root/sub%20dir/a%23b.json");
    // The path is split before it is decoded: the other way round would give "1".
    EXPECT_EQ(URL::parse("https://h/x/refs%2Fpr%2F1")->lastPathComponent(), "refs/pr/1");

    EXPECT_TRUE(URL::parse("http://127.0.0.1:80/")->isLoopback());
    EXPECT_TRUE(URL::parse("http://localhost/")->isLoopback());
    // A name that merely begins with "127." is not a loopback address.
    EXPECT_FALSE(URL::parse("http://127.example/")->isLoopback());
}

// The desktop app runs in the user's locale. In a Turkish one the C library lowers no 'I' (its
// lower case is the dotless one), and hosts and header names must still compare as ASCII.
TEST(URL, HostsAndHeaderNamesKeepTheirCaseRulesInATurkishLocale) {
    sonavel::test::ProcessLocale locale("tr_TR.UTF-8");
    if (!locale.ok()) SONAVEL_SKIP_MISSING("localedef or the tr_TR locale sources (Debian's locales)");
    const auto url = URL::parse("HTTPS://INTRANET.EXAMPLE/Index");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "intranet.example");
    EXPECT_EQ(url->origin(), URL::parse("https://intranet.example/x")->origin());

    platform::HTTPHeaders headers;
    headers.add("X-Request-Id", "1");
    headers.add("WWW-AUTHENTICATE", "Bearer");
    EXPECT_EQ(headers.value("x-request-id"), "1");
    EXPECT_EQ(headers.value("www-authenticate"), "Bearer");
    // The lookup ignores case, but the field takes the spelling of the last set, as the final
    // check shows.
    headers.set("X-REQUEST-ID", "2");
    EXPECT_EQ(headers.fields().size(), 2u) << "the field is replaced, not added";
    headers.remove("www-authenticate");
    EXPECT_EQ(headers.fields(), (std::vector<std::pair<std::string, std::string>>{{"X-REQUEST-ID", "2"}}));
}

TEST(SHA256, KnownVectors) {
    EXPECT_EQ(platform::SHA256::hexDigest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::SHA256::hexDigest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Progress, ChildrenCountForTheirPendingUnits) {
    auto overall = platform::Progress::make(3);
    auto first = platform::Progress::make(100);
    auto second = platform::Progress::make(100);
    overall->addChild(first, 1);
    overall->addChild(second, 1);
    first->setCompletedUnitCount(50);
    // Half of the first child fills half of its one unit: 0.5 of 3, about 0.167.
    EXPECT_DOUBLE_EQ(overall->fractionCompleted(), 0.5 / 3);
    // Whole units are counted only once a child is finished.
    EXPECT_EQ(overall->completedUnitCount(), 0);
    first->setCompletedUnitCount(100);
    second->setCompletedUnitCount(100);
    EXPECT_EQ(overall->completedUnitCount(), 2);
    EXPECT_FALSE(overall->throughput());
    overall->setThroughput(1000.0);
    EXPECT_EQ(overall->throughput(), 1000.0);
}
