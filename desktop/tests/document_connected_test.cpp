// Connected-origin updates against a scripted runtime host: the argument checks, the route by
// owner kind and request kind, the reply proof and the owner read again after the update.

#include <gtest/gtest.h>

#include "documents/connected_update_commands.hpp"
#include "document_test_app.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;

const std::string kConnectedRoot = "/w/doc";
const std::string kConnectedOperation = "6b1d2c3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
const std::string kConnectedDocument = "runtime/document";
const std::string kStatus = "receiving/status";

// These arguments pass the check as they stand, so a case that changes them knows the refusal came
// from its own change. The command stays null and the read-only flag stays unset, and
// `call_arguments` then leaves both members out.
ConnectedUpdateArguments update_arguments() {
  ConnectedUpdateArguments arguments;
  arguments.document_owner = {"d1", std::string(kIncarnation)};
  arguments.model_locator = "m1";
  arguments.expected_revision = "rev-1";
  arguments.accept = true;
  return arguments;
}

// The default revision equals the one in `update_arguments`, since a command is refused when it
// names another revision than the request. The default operation comes back in `control_reply` as
// the committed one.
json::Value lifecycle_command(std::string action = "check-upgrade", std::string revision = "rev-1",
                              std::string operation = kConnectedOperation) {
  return json::Object{{"action", std::move(action)},
                      {"expectedRevision", std::move(revision)},
                      {"operationId", std::move(operation)},
                      {"policy", "weekly"}};
}

// Two refusal texts are told apart. Faults in the owner, the locator, the revision or the mix of
// read-only and command give the request text, while faults inside the command give the command
// text.
TEST(ConnectedUpdate, ArgumentChecks) {
  const std::string request_text(kConnectedRequestText);
  const std::string command_text(kConnectedCommandText);
  struct Case {
    std::string name;
    std::function<void(ConnectedUpdateArguments&)> change;
    std::string error;  // empty: accepted
  };
  // The rows come in pairs around a limit where there is one: a locator of 256 bytes passes and
  // one of 257 does not. The bytes C2 85 are the UTF-8 form of the control character U+0085,
  // refused in a revision just as a tab is in a locator.
  const Case cases[] = {
      {"plain update", [](auto&) {}, ""},
      {"read-only with an empty revision",
       [](auto& a) {
         // An empty revision passes here only because the flag is true; the next two rows send the
         // same empty revision with the flag unset and with the flag false, and both are refused.
         a.read_only = true;
         a.expected_revision.clear();
       },
       ""},
      {"an empty revision", [](auto& a) { a.expected_revision.clear(); }, request_text},
      {"read-only false with an empty revision",
       [](auto& a) {
         a.read_only = false;
         a.expected_revision.clear();
       },
       request_text},
      {"read-only with a command",
       [](auto& a) {
         // The command is valid by itself, so the request text shows that the combination is
         // refused, not the command.
         a.read_only = true;
         a.command = lifecycle_command();
       },
       request_text},
      {"a locator of 256 bytes", [](auto& a) { a.model_locator = std::string(256, 'm'); }, ""},
      {"a locator of 257 bytes", [](auto& a) { a.model_locator = std::string(257, 'm'); },
       request_text},
      {"a tab in the locator", [](auto& a) { a.model_locator = "m\t1"; }, request_text},
      {"an empty incarnation", [](auto& a) { a.document_owner.incarnation.clear(); }, request_text},
      {"a revision with U+0085", [](auto& a) { a.expected_revision = "r\xc2\x85"; }, request_text},
      {"a command", [](auto& a) { a.command = lifecycle_command("apply-upgrade"); }, ""},
      {"a command of another revision",
       [](auto& a) { a.command = lifecycle_command("check-upgrade", "rev-2"); }, command_text},
      {"a command of another action", [](auto& a) { a.command = lifecycle_command("downgrade"); },
       command_text},
      {"a command without action",
       [](auto& a) { a.command = spoiled(lifecycle_command(), {"action"}, std::nullopt); },
       command_text},
      {"a command with an upper-case operation",
       [](auto& a) {
         // This is the default operation identifier in capitals. It differs in case alone, so the
         // row proves that only the lower-case form is accepted.
         a.command =
             lifecycle_command("set-auto-upgrade", "rev-1", "6B1D2C3E-4F5A-4B6C-9D7E-8F9A0B1C2D3E");
       },
       command_text},
      {"a command that is a text", [](auto& a) { a.command = json::Value("check-upgrade"); },
       command_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, as `change` edits it in place and a shared copy would carry one
    // row's fault into the next.
    auto arguments = update_arguments();
    c.change(arguments);
    EXPECT_EQ(outcome(validate_connected_update(arguments)), c.error.empty() ? "ok" : c.error);
  }
}

// Answers the owner read of an ordinary document. Passing the other incarnation makes the same
// document look reopened, which is how the second read can disagree with the first.
std::string ordinary_owner(std::string_view incarnation = kIncarnation) {
  return json::write_compact(
      json::Object{{"document", json::Object{{"documentId", "d1"}, {"rootPath", kConnectedRoot}}},
                   {"documentOwner", owner("d1", incarnation)}});
}

// The models listed here decide which locators a Receiving document may update: "m1" is in the
// roster used below and goes through, "m9" is not and is refused before an update is sent.
std::string receiving_status(json::Value models) {
  return json::write_compact(json::Object{
      {"connectedOriginModels", std::move(models)}, {"documentId", "d1"}, {"rootPath", kConnectedRoot}});
}

// A reply proves a command when the committed operation equals the one sent and the document is
// not locked. For a read-only request no operation was sent, so the accepted reply carries null
// there.
json::Value control_reply(json::Value committed = json::Value(kConnectedOperation), bool locked = false) {
  return json::Object{{"documentOwner", owner("d1")},
                      {"lifecycle", json::Object{{"committedOperationId", std::move(committed)},
                                                 {"documentLocked", locked},
                                                 {"locator", "m1"}}},
                      {"modelLocator", "m1"}};
}

// Both true and false count as an answer for `updated`; the retry row gets false and still
// resolves. A missing member or a text in its place is refused.
json::Value update_reply(json::Value updated = json::Value(true)) {
  return json::Object{
      {"documentOwner", owner("d1")}, {"modelLocator", "m1"}, {"updated", std::move(updated)}};
}

std::string call_arguments(const ConnectedUpdateArguments& arguments) {
  json::Object members{{"accept", arguments.accept},
                       {"documentOwner", json::to_value(arguments.document_owner)},
                       {"expectedRevision", arguments.expected_revision},
                       {"modelLocator", arguments.model_locator}};
  // Unset members are left out instead of being sent as null. The flag is tested for presence, not
  // value, so an explicit false would still be sent.
  if (!arguments.command.is_null()) members.emplace_back("command", arguments.command);
  if (arguments.read_only) members.emplace_back("readOnly", *arguments.read_only);
  return json::write_compact(json::Value(std::move(members)));
}

// Each row scripts the host, makes one call and then compares the answer, the methods sent in
// order, the body of the update and the custody. The order of requests is the main point: owner
// read, update, and a second owner read only after a proved reply.
TEST(ConnectedUpdate, RoutesAndRepliesChecked) {
  const auto owner_body = json::write_compact(owner("d1"));
  // The accept flag is absent from this body because the method name carries it: true goes to
  // consent and false to retry, with the same body for both.
  const auto plain_body =
      R"({"documentOwner":)" + owner_body + R"(,"expectedRevision":"rev-1","modelLocator":"m1"})";
  // The control body has no revision of its own; a command brings it inside, and a read-only
  // request sends null as the command.
  const auto control_body = [&](const json::Value& command) {
    return R"({"command":)" + json::write_compact(command) + R"(,"documentOwner":)" + owner_body +
           R"(,"modelLocator":"m1"})";
  };
  const auto with = [](std::function<void(ConnectedUpdateArguments&)> change) {
    auto arguments = update_arguments();
    change(arguments);
    return arguments;
  };
  const auto read_only = with([](auto& a) {
    a.read_only = true;
    a.accept = false;
  });
  // Accept is still true here, yet the expected method is control, so a command takes precedence
  // over the choice between consent and retry.
  const auto commanded = with([](auto& a) { a.command = lifecycle_command(); });
  const auto retry = with([](auto& a) { a.accept = false; });
  const std::string retry_text(kConnectedMayHaveCommittedText);
  struct Case {
    std::string name;
    bool receiving;
    ConnectedUpdateArguments arguments;
    std::string method;  // empty: refused before the update is sent
    std::string body;
    json::Value reply;
    std::string error;                     // empty: the reply answered unchanged
    std::string again = ordinary_owner();  // the owner read after the update
  };
  // The wanted model is second in the list, so a check that looked at the first entry alone would
  // fail the Receiving rows.
  const json::Value roster = json::Array{json::Value("m0"), json::Value("m1")};
  // For a Receiving document only the read-only and command rows go out, through its own control
  // method; a plain update is refused. Rows with the retry text were sent but got a reply that
  // proves nothing, so the caller is told the update may have been committed.
  const std::vector<Case> cases = {
      {"consent", false, update_arguments(), "runtime/connectedOrigin/consent", plain_body,
       update_reply(), ""},
      {"retry", false, retry, "runtime/connectedOrigin/retry", plain_body,
       update_reply(json::Value(false)), ""},
      {"command", false, commanded, "runtime/connectedOrigin/control",
       control_body(lifecycle_command()), control_reply(), ""},
      {"read-only", false, read_only, "runtime/connectedOrigin/control",
       control_body(json::Value()), control_reply(json::Value()), ""},
      {"receiving read-only", true, read_only, "receiving/connectedOrigin/control",
       control_body(json::Value()), control_reply(json::Value()), ""},
      {"receiving command", true, commanded, "receiving/connectedOrigin/control",
       control_body(lifecycle_command()), control_reply(), ""},
      {"receiving plain update",
       true,
       update_arguments(),
       "",
       "",
       {},
       std::string(kConnectedReceivingText)},
      {"receiving model not issued",
       true,
       with([](auto& a) {
         a.read_only = true;
         a.model_locator = "m9";
       }),
       "",
       "",
       {},
       std::string(kConnectedReceivingText)},
      {"owner of another incarnation",
       false,
       with([](auto& a) { a.document_owner.incarnation = std::string(kOtherIncarnation); }),
       "",
       "",
       {},
       std::string(kConnectedLeaseChangedText)},
      {"locked document", false, commanded, "runtime/connectedOrigin/control",
       control_body(lifecycle_command()), control_reply(json::Value(kConnectedOperation), true), retry_text},
      {"another committed operation", false, commanded, "runtime/connectedOrigin/control",
       control_body(lifecycle_command()), control_reply(json::Value("x")), retry_text},
      {"no updated", false, update_arguments(), "runtime/connectedOrigin/consent", plain_body,
       spoiled(update_reply(), {"updated"}, std::nullopt), retry_text},
      {"updated as text", false, update_arguments(), "runtime/connectedOrigin/consent", plain_body,
       update_reply(json::Value("yes")), retry_text},
      {"another model", false, update_arguments(), "runtime/connectedOrigin/consent", plain_body,
       spoiled(update_reply(), {"modelLocator"}, json::Value("m2")), retry_text},
      {"reply of another owner", false, update_arguments(), "runtime/connectedOrigin/consent",
       plain_body, spoiled(update_reply(), {"documentOwner"}, owner("d1", kOtherIncarnation)),
       retry_text},
      {"reply without owner", false, read_only, "runtime/connectedOrigin/control",
       control_body(json::Value()),
       spoiled(control_reply(json::Value()), {"documentOwner"}, std::nullopt), retry_text},
      {"reopened meanwhile", false, update_arguments(), "runtime/connectedOrigin/consent",
       plain_body, update_reply(), std::string(kConnectedReconcileText),
       ordinary_owner(kOtherIncarnation)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and app for each row keep leftover scripted replies and earlier requests out of
    // the comparisons. Rows refused early leave their second owner reply unused.
    DocumentPeer peer;
    DocumentApp app(peer.address());
    if (c.receiving) {
      open_receiving(*app.windows, "main", kConnectedRoot, "d1");
      peer.reply(kStatus, 200, receiving_status(roster), true);
    } else {
      open_ordinary(*app.windows, "main", kConnectedRoot);
      peer.reply(kConnectedDocument, 200, ordinary_owner());
      // The second owner reply is queued behind the first. In the "reopened meanwhile" row it
      // names another incarnation, so a good update reply still ends in the reconcile text.
      peer.reply(kConnectedDocument, 200, c.again);
    }
    if (!c.method.empty()) peer.reply(c.method, 200, json::write_compact(c.reply));
    const auto before = app.windows->custody();
    auto answer = app.call("connected_native_document_update", call_arguments(c.arguments));
    if (c.error.empty()) {
      EXPECT_TRUE(answer.resolved) << answer.json;
      EXPECT_EQ(answer.json, json::write_compact(c.reply));
    } else {
      EXPECT_EQ(answer.json, text_answer(c.error));
    }
    const auto read = c.receiving ? kStatus : kConnectedDocument;
    auto expected = std::vector<std::string>{read};
    // The owner is read again only once the reply proved the update.
    if (!c.method.empty()) expected = {read, c.method};
    // The reconcile text is the one error that comes from the second read, so it expects three
    // requests like a success. The "locked document" row, for instance, stops at two: the owner
    // read and the control call.
    if (!c.method.empty() && (c.error.empty() || c.error == kConnectedReconcileText)) {
      expected.push_back(read);
    }
    EXPECT_EQ(peer.methods(), expected);
    if (!c.method.empty()) {
      // Index 0 is the owner read, so the update is the request at index 1.
      EXPECT_EQ(peer.requests()[1].body, c.body);
    }
    // Success or refusal, the update leaves window custody as it was.
    EXPECT_EQ(app.windows->custody(), before);
  }
}

// Argument faults are found before the owner is read, so not even that first request goes out.
// This differs from a wrong incarnation, which takes one read to discover.
TEST(ConnectedUpdate, ARefusedArgumentSendsNothing) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", kConnectedRoot);
  auto arguments = update_arguments();
  arguments.expected_revision.clear();
  EXPECT_EQ(app.call("connected_native_document_update", call_arguments(arguments)).json,
            text_answer(kConnectedRequestText));
  // Arguments that lack required members fail while being decoded, with a message that is only
  // searched for a fragment, not compared whole.
  auto answer = app.call("connected_native_document_update", R"({"documentOwner":{}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.json.find("invalid args"), std::string::npos) << answer.json;
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace vexo::desktop
