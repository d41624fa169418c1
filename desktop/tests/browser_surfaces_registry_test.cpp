// The session registry and the rules for labels, addresses and rectangles, on values of their
// own: touch stamps, admission and stores, eviction, claims and their limits, reconciliation
// and leases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browser/surfaces.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Touch stamps and lease counts both stop at this value. The tests park a counter at it or one
// below to show that it sticks instead of wrapping to 0.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Flattens a result into one string, so a single EXPECT_EQ covers both success and the exact
// refusal text, and a mismatch prints the text that really came back.
std::string verdict(const Status& status) {
  return status ? std::string("ok") : status.error();
}

// The overload for results that carry a value: the value is dropped here. A test that also needs
// it keeps the outcome itself and dereferences it after an ASSERT.
template <class T>
std::string verdict(const Outcome<T>& outcome) {
  return outcome ? std::string("ok") : outcome.error();
}

BrowserPaneClaim claim(std::string session, std::string mount, std::uint64_t order) {
  return {std::move(session), std::move(mount), order};
}

// The length limit is inclusive: 512 characters pass, while 0 and 513 get the same refusal text.
TEST(BrowserSurfaceRules, SessionIdsAndLabels) {
  EXPECT_EQ(verdict(session_label("s")), "ok");
  EXPECT_EQ(verdict(session_label(std::string(512, 'x'))), "ok");
  EXPECT_EQ(verdict(session_label("")), "browser surface session id is empty or too long");
  EXPECT_EQ(verdict(session_label(std::string(513, 'x'))),
            "browser surface session id is empty or too long");

  // Two windows may hold the same session id, so the window label has to take part in the derived
  // label. Without it both windows would share one entry in the registry.
  auto first = owned_session_label("workbench-1", "s");
  auto second = owned_session_label("workbench-2", "s");
  ASSERT_TRUE(first && second);
  // 77 is the 13 characters of "vexo-browser-" plus the 64 hex digits of a SHA-256 digest, so the
  // label's length doesn't depend on the session id.
  EXPECT_EQ(first->size(), 77u);
  EXPECT_TRUE(first->starts_with("vexo-browser-"));
  EXPECT_NE(*first, *second);
  // The window label and the session id are kept apart by a zero byte.
  EXPECT_NE(*owned_session_label("ab", "c"), *owned_session_label("a", "bc"));
  // The explicit length 6 counts m, a, i, n, the zero byte and s. Built from the literal alone,
  // the view would end at the zero byte and only "main" would be hashed.
  EXPECT_EQ(*owned_session_label("main", "s"),
            "vexo-browser-" + sha256_hex(std::string_view("main\0s", 6)));
  // The rule for session ids holds on this path as well: an empty id is refused before it can
  // become a valid-looking label.
  EXPECT_EQ(verdict(owned_session_label("main", "")),
            "browser surface session id is empty or too long");
}

TEST(BrowserSurfaceRules, UrlAdmission) {
  struct Case {
    std::string url;
    std::string expected;  // "ok", or the refusal
  };
  std::string long_ok = "https://example.com/" + std::string(8192 - 20, 'a');
  ASSERT_EQ(long_ok.size(), 8192u);
  // Each space becomes "%20": one byte of text grows to three.
  std::string grows =
      "https://example.com/" + std::string(8000 - 20, 'a') + std::string(100, ' ') + "b";
  // Length counts twice, on the raw text and on the normalized one. `grows` has 8000 + 100 + 1 =
  // 8101 bytes and passes the first test, then becomes 8000 + 300 + 1 = 8301 and fails the second.
  // Its final "b" keeps the spaces inside the path, since URL parsing strips them from the end. A
  // password without a user name still counts as credentials, and the reserved host is matched
  // whatever its case.
  const Case cases[] = {
      {"https://example.com/a", "ok"},
      {long_ok, "ok"},
      {long_ok + "a", "browser URL is empty or too long"},
      {"", "browser URL is empty or too long"},
      {grows, "browser URL is too long after normalization"},
      {"not a url", "browser URL is invalid: missing scheme"},
      {"ftp://example.com/", "browser surfaces support only http and https URLs"},
      {"file:///etc/passwd", "browser surfaces support only http and https URLs"},
      {"https://user@example.com/", "browser URLs must not contain credentials"},
      {"https://:secret@example.com/", "browser URLs must not contain credentials"},
      {"https://vexo-surface-focus.invalid/x",
       "browser URL uses a reserved native notification address"},
      {"https://VEXO-SURFACE-FOCUS.invalid/x",
       "browser URL uses a reserved native notification address"},
      {"http://127.0.0.1:8080/", "ok"},
  };
  for (const auto& c : cases) {
    // The message shows the first 60 characters, because some rows hold addresses of about 8 KB.
    EXPECT_EQ(verdict(parsed_navigation_url(c.url)), c.expected) << c.url.substr(0, 60);
  }
  // What callers get back is the normalized form: scheme and host in lower case, and "/" added for
  // the missing path.
  EXPECT_EQ(parsed_navigation_url("HTTP://Example.COM")->href(), "http://example.com/");
  // A popup may start at exactly "about:blank". With a fragment it is refused, as is a file
  // address, while an ordinary https address passes.
  EXPECT_TRUE(admitted_popup_url("about:blank"));
  EXPECT_FALSE(admitted_popup_url("about:blank#x"));
  EXPECT_FALSE(admitted_popup_url("file:///tmp/x"));
  EXPECT_TRUE(admitted_popup_url("https://example.com/"));
}

// The accepted ranges include their ends: x and y run from 0 to 100000, width and height from 1 to
// 100000. Fractions aren't rounded into range, so -0.5 and 100000.5 are refused.
TEST(BrowserSurfaceRules, Bounds) {
  // NaN compares false with every number, so a check that only looked for values below or above
  // the limits would let it through.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    BrowserSurfaceBounds bounds;
    bool valid;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, true},         {{100000, 100000, 100000, 100000}, true},
      {{-1, 0, 1, 1}, false},       {{-0.5, 0, 1, 1}, false},
      {{0, 100001, 1, 1}, false},   {{0, 0, 0.5, 1}, false},
      {{0, 0, 100000.5, 1}, false}, {{0, 0, 1, 100001}, false},
      {{nan, 0, 1, 1}, false},      {{0, 0, inf, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_bounds(c.bounds).has_value(), c.valid)
        << c.bounds.x << " " << c.bounds.y << " " << c.bounds.width << " " << c.bounds.height;
  }
  EXPECT_EQ(verdict(validate_bounds({0, 0, 0, 0})), "browser surface bounds are invalid");
  // A rectangle can also arrive as a JSON array, which fills the members in the order x, y, width,
  // height: here 1, 2.5, 3 and 4.
  auto read = json::read_document<BrowserSurfaceBounds>("[1, 2.5, 3, 4]");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->y, 2.5);
  EXPECT_EQ(read->height, 4);
}

TEST(BrowserSurfaceRules, DataStoresPerWindowAndSession) {
  // With the flag set the call succeeds and yields an empty optional. The first dereference opens
  // the outcome, and what remains says whether there is a store.
  EXPECT_EQ(*admitted_data_store("main", "s", true), std::nullopt);
  auto store = admitted_data_store("main", "s", false);
  // Both layers are tested, the outcome and the optional inside it, because the lines below
  // dereference twice.
  ASSERT_TRUE(store && *store);
  // The identifier carries the marks of a version 8 UUID: the high half of byte 6 is 8, and the
  // top two bits of byte 8 are 10. A byte 6 of 0x8A passes, for example, since 0x8A & 0xF0 is
  // 0x80.
  EXPECT_EQ((**store)[6] & 0xF0, 0x80);
  EXPECT_EQ((**store)[8] & 0xC0, 0x80);
  // Another window gives another store for the same session, while equal inputs give an equal
  // store, so the identifier can be derived again instead of being remembered.
  EXPECT_NE(**store, **admitted_data_store("other", "s", false));
  EXPECT_EQ(**store, **admitted_data_store("main", "s", false));
  EXPECT_EQ(verdict(admitted_data_store("main", "", false)),
            "browser surface session id is empty or too long");
}

// An absent optional member is left out of the text altogether and not written as null. The
// strings also pin the order of the members.
TEST(BrowserSurfaceRules, RecordsLeaveOutAbsentMembers) {
  EXPECT_EQ(json::to_compact(BrowserSurfaceState{"s", "https://a/", std::nullopt, true}),
            R"({"sessionId":"s","url":"https://a/","loading":true})");
  EXPECT_EQ(json::to_compact(BrowserSurfaceState{"s", "u", "T", false}),
            R"({"sessionId":"s","url":"u","title":"T","loading":false})");
  EXPECT_EQ(json::to_compact(BrowserPaneFocus{"s", "m", std::nullopt}),
            R"({"sessionId":"s","mountId":"m"})");
  EXPECT_EQ(json::to_compact(BrowserPaneFocus{"s", "m", "address"}),
            R"({"sessionId":"s","mountId":"m","action":"address"})");
}

TEST(BrowserSessionRegistry, TouchStampsAndCollisions) {
  BrowserSessionRegistry registry;
  ASSERT_TRUE(registry.touch("a", "s"));
  EXPECT_EQ(registry.sessions.at("a").touched, 1u);
  ASSERT_TRUE(registry.touch("a", "s"));
  EXPECT_EQ(registry.sessions.at("a").touched, 2u);
  // A label stays bound to the session id that first touched it. The refused touch spends no
  // stamp, so the counter is still 2 afterwards.
  EXPECT_EQ(verdict(registry.touch("a", "other")), "browser surface session identifier collision");
  EXPECT_EQ(registry.touch_counter, 2u);

  // One below the ceiling: "b" takes the last free stamp, and "c" and "a" then get the same one.
  // Wrapping to 0 would make the surface used last look like the oldest.
  registry.touch_counter = kMaxU64 - 1;
  ASSERT_TRUE(registry.touch("b", "s"));
  ASSERT_TRUE(registry.touch("c", "s"));
  ASSERT_TRUE(registry.touch("a", "s"));
  EXPECT_EQ(registry.sessions.at("b").touched, kMaxU64);
  EXPECT_EQ(registry.sessions.at("c").touched, kMaxU64);
  EXPECT_EQ(registry.sessions.at("a").touched, kMaxU64);
  // Equal stamps: the smallest label goes first.
  EXPECT_EQ(registry.eviction_candidate({"a", "b", "c"}, "z"), "a");
}

TEST(BrowserSessionRegistry, AdmissionKeepsItsStore) {
  BrowserSessionRegistry registry;
  DataStoreId store{};
  // One byte other than zero, so that the comparison below can't pass against a default, all-zero
  // identifier.
  store[0] = 7;
  ASSERT_TRUE(registry.admit("a", "s", store));
  EXPECT_EQ(registry.sessions.at("a").data_store, store);
  // An open surface can't lose its store, because admission compares the whole optional: a store
  // against none is a change too.
  EXPECT_EQ(verdict(registry.admit("a", "s", std::nullopt)),
            "close this Browser surface before changing its incognito setting");
  DataStoreId other = store;
  // The last byte alone differs, so a comparison that stopped early would miss it.
  other[15] = 1;
  EXPECT_EQ(verdict(registry.validate_data_store("a", other)),
            "close this Browser surface before changing its incognito setting");
  // A label without a session has no store to contradict, so this check passes. validate_identity,
  // in contrast, requires an open session and refuses the same label.
  EXPECT_TRUE(registry.validate_data_store("b", other));
  EXPECT_EQ(verdict(registry.validate_identity("b", "s")), "browser surface session is not open");
  EXPECT_EQ(verdict(registry.validate_identity("a", "t")),
            "browser surface session identifier collision");
}

TEST(BrowserSessionRegistry, EvictionSkipsLeasedPresentedAndOpening) {
  BrowserSessionRegistry registry;
  // The touches give "a" to "d" the stamps 1 to 4, so by age alone "a" would be the first to go.
  // The label "gone" in the list below has no session and is passed over.
  for (auto label : {"a", "b", "c", "d"}) ASSERT_TRUE(registry.touch(label, "s"));
  ASSERT_TRUE(registry.acquire_lease("a", "s", false));
  ASSERT_TRUE(registry.claim_presentation("w", "b", claim("s", "m", 1)));
  // "a" leased, "b" presented, "c" being opened: "d" is the one left.
  EXPECT_EQ(registry.eviction_candidate({"a", "b", "c", "d", "gone"}, "c"), "d");
  // With "d" off the list every remaining label is protected, and the answer is empty rather than
  // a forced choice.
  EXPECT_EQ(registry.eviction_candidate({"a", "b", "c"}, "c"), std::nullopt);
  // A released presentation no longer protects its surface. "a" is still leased and "c" is still
  // the one being opened, which leaves "b".
  registry.presentations.at("b").released = true;
  EXPECT_EQ(registry.eviction_candidate({"a", "b", "c"}, "c"), "b");
}

TEST(BrowserSessionRegistry, ClaimRules) {
  struct Case {
    BrowserPaneClaim claim;
    std::string expected;
  };
  // The session id is checked before the mount, which is why the row with everything empty gets
  // the session text. A mount id has 1 to 128 characters and an order runs from 1 to
  // kMaxMountOrder.
  const Case cases[] = {
      {claim("s", "", 1), "browser pane presentation identity is invalid"},
      {claim("s", std::string(129, 'm'), 1), "browser pane presentation identity is invalid"},
      {claim("s", "m", 0), "browser pane presentation identity is invalid"},
      {claim("s", "m", kMaxMountOrder + 1), "browser pane presentation identity is invalid"},
      {claim("", "", 0), "browser surface session id is empty or too long"},
      {claim("s", "m", 1), "ok"},
      {claim("s", std::string(128, 'm'), kMaxMountOrder), "ok"},
  };
  for (const auto& c : cases) {
    // Each row gets its own registry; otherwise a claim accepted in one row could make a later row
    // stale.
    BrowserSessionRegistry registry;
    EXPECT_EQ(verdict(registry.claim_presentation("w", "L", c.claim)), c.expected)
        << c.claim.mount_id.size() << " " << c.claim.mount_order;
  }

  BrowserSessionRegistry registry;
  ASSERT_TRUE(registry.claim_presentation("w", "L", claim("s", "m", 5)));
  // Marker values set by hand: if the repeated claim below rebuilt the entry, they would fall back
  // to 0 and false.
  registry.presentations.at("L").sequence = 3;
  registry.presentations.at("L").visible = true;
  // A repeated claim is idempotent.
  ASSERT_TRUE(registry.claim_presentation("w", "L", claim("s", "m", 5)));
  EXPECT_EQ(registry.presentations.at("L").sequence, 3u);
  EXPECT_TRUE(registry.presentations.at("L").visible);
  // Replacing a mount takes a strictly higher order. Another mount at the same order 5 is stale,
  // and so is the same mount at order 4.
  EXPECT_EQ(verdict(registry.claim_presentation("w", "L", claim("s", "n", 5))),
            "browser pane presentation is stale");
  EXPECT_EQ(verdict(registry.claim_presentation("w", "L", claim("s", "m", 4))),
            "browser pane presentation is stale");
  // A higher order doesn't help a claim from another window or for another session: ownership is
  // settled before age.
  EXPECT_EQ(verdict(registry.claim_presentation("v", "L", claim("s", "m", 9))),
            "browser pane presentation owner mismatch");
  EXPECT_EQ(verdict(registry.claim_presentation("w", "L", claim("t", "m", 9))),
            "browser pane presentation owner mismatch");
  // Order 6 beats 5, so the new mount takes over with a fresh entry, hidden and with its sequence
  // back at 0.
  ASSERT_TRUE(registry.claim_presentation("w", "L", claim("s", "n", 6)));
  EXPECT_EQ(registry.presentations.at("L").sequence, 0u);
  EXPECT_FALSE(registry.presentations.at("L").visible);
  // The free repeat holds just for a live presentation. Once released, the same mount and order
  // can't bring it back.
  registry.presentations.at("L").released = true;
  EXPECT_EQ(verdict(registry.claim_presentation("w", "L", claim("s", "n", 6))),
            "browser pane presentation is stale");
}

TEST(BrowserSessionRegistry, PresentationLimitRetiresTheOldestReleased) {
  BrowserSessionRegistry registry;
  // The orders are 10, 20 and so on up to 320. The gaps leave 11 free for "L1" to move to further
  // down.
  for (std::uint64_t i = 1; i <= 32; ++i) {
    ASSERT_TRUE(registry.claim_presentation("w", "L" + std::to_string(i), claim("s", "m", i * 10)));
  }
  // Another window has limits of its own.
  ASSERT_TRUE(registry.claim_presentation("v", "other", claim("s", "m", 1)));
  EXPECT_EQ(verdict(registry.claim_presentation("w", "new", claim("s", "m", 1000))),
            "browser pane presentation limit reached");
  // "L3" is released before "L2", yet "L2" is the one dropped: age means the mount order, 20
  // against 30, and not the moment of release.
  registry.presentations.at("L3").released = true;
  registry.presentations.at("L2").released = true;
  ASSERT_TRUE(registry.claim_presentation("w", "new", claim("s", "m", 1000)));
  EXPECT_FALSE(registry.presentations.contains("L2"));
  EXPECT_TRUE(registry.presentations.contains("L3"));
  // The order of the dropped entry stays behind as a mark for its window. A claim on a new label
  // at or below 20 is refused, so a late message from a retired mount can't come back as a new
  // one.
  EXPECT_EQ(registry.retired_mount_orders.at("w"), 20u);
  EXPECT_EQ(verdict(registry.claim_presentation("w", "x", claim("s", "m", 20))),
            "browser pane presentation is retired");
  // A claimed label is governed by its own presentation, not the retired order.
  ASSERT_TRUE(registry.claim_presentation("w", "L1", claim("s", "m", 11)));

  // The older way of showing a page is blocked for a window with live presentations and for a
  // label that has one. The released "L3" and a window without claims pass.
  EXPECT_EQ(verdict(registry.require_legacy_display("w")),
            "browser pane presentations own this window; use a pane presentation to display "
            "another page");
  EXPECT_EQ(verdict(registry.require_legacy_presentation("L1")),
            "browser surface is owned by a pane presentation");
  EXPECT_TRUE(registry.require_legacy_presentation("L3"));
  EXPECT_TRUE(registry.require_legacy_display("nobody"));

  // Windows missing from the list lose their presentations and their retired order together, so
  // only the entry of "v" is left.
  registry.reconcile_presentation_owners({"v"});
  EXPECT_EQ(registry.presentations.size(), 1u);
  EXPECT_FALSE(registry.retired_mount_orders.contains("w"));
  registry.reconcile_presentation_owners({});
  EXPECT_TRUE(registry.presentations.empty());
}

TEST(BrowserSessionRegistry, ReconcileDropsGoneSurfaces) {
  BrowserSessionRegistry registry;
  ASSERT_TRUE(registry.touch("a", "s"));
  ASSERT_TRUE(registry.touch("b", "s"));
  // Reconciling only removes: "c" is listed but was never touched, and it gains no session.
  registry.reconcile({"b", "c"});
  EXPECT_FALSE(registry.sessions.contains("a"));
  EXPECT_TRUE(registry.sessions.contains("b"));
  EXPECT_FALSE(registry.sessions.contains("c"));
}

TEST(BrowserSessionRegistry, Leases) {
  BrowserSessionRegistry registry;
  EXPECT_EQ(verdict(registry.acquire_lease("a", "s", false)),
            "browser surface session is not open");
  ASSERT_TRUE(registry.touch("a", "s"));
  EXPECT_EQ(verdict(registry.acquire_lease("a", "t", false)),
            "browser surface session identifier collision");
  auto exclusive = registry.acquire_lease("a", "s", true);
  ASSERT_TRUE(exclusive);
  // An exclusive lease shuts out other exclusive ones, not shared ones. Both count, hence the 2
  // below.
  auto shared = registry.acquire_lease("a", "s", false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(verdict(registry.acquire_lease("a", "s", true)),
            "another browser automation operation is already running for this session");
  EXPECT_EQ(registry.sessions.at("a").leases, 2u);
  // Giving back the exclusive lease clears the flag while the shared lease is still held.
  registry.release_lease(*exclusive);
  EXPECT_FALSE(registry.sessions.at("a").exclusive);
  registry.release_lease(*shared);
  // The second release of the same lease finds nothing to give back. The count stays at 0 instead
  // of running below it to the highest value.
  registry.release_lease(*shared);
  EXPECT_EQ(registry.sessions.at("a").leases, 0u);

  // At the ceiling another lease is still granted, and the count stays where it is.
  registry.sessions.at("a").leases = kMaxU64;
  ASSERT_TRUE(registry.acquire_lease("a", "s", false));
  EXPECT_EQ(registry.sessions.at("a").leases, kMaxU64);
}

TEST(BrowserSessionRegistry, ALeaseOfAClosedSurfaceNeverTouchesItsSuccessor) {
  BrowserSessionRegistry registry;
  ASSERT_TRUE(registry.admit("a", "s", std::nullopt));
  auto old = registry.acquire_lease("a", "s", true);
  ASSERT_TRUE(old);
  // The surface is closed and opened again under the same label, and leased anew.
  registry.sessions.erase("a");
  ASSERT_TRUE(registry.admit("a", "s", std::nullopt));
  auto current = registry.acquire_lease("a", "s", true);
  ASSERT_TRUE(current);
  // Both leases carry the same label, so the label alone can't tell them apart. If the old one
  // were matched by label, this release would take the count from 1 to 0 and lift the new holder's
  // exclusive flag.
  registry.release_lease(*old);
  EXPECT_EQ(registry.sessions.at("a").leases, 1u);
  EXPECT_TRUE(registry.sessions.at("a").exclusive);
  EXPECT_EQ(verdict(registry.acquire_lease("a", "s", true)),
            "another browser automation operation is already running for this session");
  // The surface is still leased after the late release, so it can't be chosen for eviction either.
  EXPECT_EQ(registry.eviction_candidate({"a"}, "b"), std::nullopt);
}

}  // namespace
}  // namespace vexo::desktop::browser_surfaces
