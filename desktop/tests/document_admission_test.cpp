// Resolved admission checks: the receipt records, the payload sent to the runtime host and the
// reply check, as tables of one good reply and its faults.

#include "windows/admission_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vexo::desktop {
namespace {

// A text that does not parse fails the test but still yields a default value, so the caller never
// dereferences a failed result.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

ResolvedDocumentRequest receipt() {
  return {"doc-1", "model-1", "op-1", "file-1", "rev-1", "window-admission-1"};
}

// The reply that passes, from which each fault is made by one edit. It already holds harmless
// oddities: the root ends in a slash while the callers pass "/w/doc", another model is listed
// first, and a bare string sits among the models and has to be skipped.
json::Value good_reply() {
  return parsed(R"({
    "document": {"documentId": "doc-1", "rootPath": "/w/doc/", "models": [
      {"modelId": "model-0"}, {"modelId": "model-1"}, "noise"]},
    "committedOperationId": "op-1",
    "lifecycle": {"locator": "model-1", "binding": {"status": "verified"},
                  "documentLocked": false, "fileId": "file-1", "observedFileId": "file-1",
                  "revisionId": "rev-1"},
    "model": {"id": "model-1", "source": "x = 1"},
    "nativeStamp": {"workingRevision": 3, "archivedRevision": 3,
                    "archiveSha256": "0000000000000000000000000000000000000000000000000000000000000000"}
  })");
}

TEST(ResolvedAdmission, PayloadLeavesTheAdmissionIdBehind) {
  EXPECT_EQ(json::write_compact(native_payload(receipt())),
            R"({"documentId":"doc-1","expectedFileId":"file-1","expectedRevision":"rev-1",)"
            R"("modelId":"model-1","operationId":"op-1"})");
}

// The four bad values are an empty text, one byte over the limit of 256, a line feed, and U+009F,
// a control character that takes two bytes in UTF-8. The last needs decoding to be noticed, since
// neither byte is an ASCII control.
TEST(ResolvedAdmission, RequestFieldsAreBounded) {
  EXPECT_TRUE(receipt().validate());
  for (auto bad :
       {std::string(), std::string(257, 'a'), std::string("a\nb"), std::string("a\xc2\x9f")}) {
    auto request = receipt();
    request.window_admission_id = bad;
    EXPECT_EQ(request.validate().error(), "The selected document receipt is incomplete.");
    // The same bad value goes into the expected revision here, because this request has no
    // admission id.
    ActiveResolvedDocumentRequest active{"doc-1", "model-1", "op-1", "file-1", bad};
    EXPECT_EQ(active.validate().error(), "The completed document operation is incomplete.");
  }
  auto longest = receipt();
  longest.model_id = std::string(256, 'm');
  EXPECT_TRUE(longest.validate());
}

TEST(ResolvedAdmission, EffectResponseTable) {
  using Edit = std::function<void(json::Value&)>;
  auto lifecycle = [](json::Value& r) -> json::Value& { return *r.find("lifecycle"); };
  auto document = [](json::Value& r) -> json::Value& { return *r.find("document"); };
  struct Case {
    const char* name;
    Edit edit;
    // True for a read, which must bring the model's source, and false for a confirm, which passes
    // without it.
    bool complete;
    std::string_view failure;  // empty: passes
  };
  const std::string_view mismatch = kReceiptMismatchText;
  // Faults in the reply's shape give the missing live model text, while well-formed replies about
  // something else give the mismatch text. The last group differs by the complete flag: the same
  // omitted source fails a read and passes a confirm.
  const Case cases[] = {
      {"good, complete", [](json::Value&) {}, true, ""},
      {"not an object", [](json::Value& r) { r = json::Array{}; }, false, kLiveModelMissingText},
      {"models not an array", [&](json::Value& r) { document(r).set("models", json::Object{}); },
       false, kLiveModelMissingText},
      {"document not an object", [](json::Value& r) { r.set("document", "d"); }, false,
       kLiveModelMissingText},
      {"other document", [&](json::Value& r) { document(r).set("documentId", "doc-2"); }, false,
       mismatch},
      {"other root", [&](json::Value& r) { document(r).set("rootPath", "/w/other"); }, false,
       mismatch},
      {"no models", [&](json::Value& r) { document(r).set("models", json::Array{}); }, false,
       mismatch},
      {"model twice",
       [&](json::Value& r) {
         // The good reply already lists model-1 once, so this makes two. The model has to be
         // listed exactly once: none and two are both a mismatch.
         document(r).find("models")->as_array().push_back(parsed(R"({"modelId":"model-1"})"));
       },
       false, mismatch},
      {"other operation", [](json::Value& r) { r.set("committedOperationId", "op-2"); }, false,
       mismatch},
      {"no documentLocked",
       [&](json::Value& r) {
         // The member is taken out instead of being set, to show that an absent lock flag does not
         // count as false.
         auto& members = lifecycle(r).as_object();
         std::erase_if(members, [](const auto& m) { return m.first == "documentLocked"; });
       },
       false, mismatch},
      {"locked", [&](json::Value& r) { lifecycle(r).set("documentLocked", true); }, false,
       mismatch},
      {"binding unverified",
       [&](json::Value& r) { lifecycle(r).set("binding", parsed(R"({"status":"locked"})")); },
       false, mismatch},
      {"observed file differs", [&](json::Value& r) { lifecycle(r).set("observedFileId", "f"); },
       false, mismatch},
      {"revision differs", [&](json::Value& r) { lifecycle(r).set("revisionId", "rev-0"); }, false,
       mismatch},
      {"locator differs", [&](json::Value& r) { lifecycle(r).set("locator", "model-0"); }, false,
       mismatch},
      {"source omitted, read", [](json::Value& r) { r.find("model")->set("sourceOmitted", true); },
       true, kCompleteModelUnavailableText},
      {"source omitted, confirm",
       [](json::Value& r) { r.find("model")->set("sourceOmitted", true); }, false, ""},
      {"no source, read", [](json::Value& r) { r.set("model", parsed(R"({"id":"model-1"})")); },
       true, kCompleteModelUnavailableText},
      {"other model, read", [](json::Value& r) { r.find("model")->set("id", "model-0"); }, true,
       kCompleteModelUnavailableText},
  };
  const auto payload = native_payload(receipt());
  for (const auto& [name, edit, complete, failure] : cases) {
    // Built anew for each case, so that one edit cannot carry over into the next.
    auto reply = good_reply();
    edit(reply);
    auto checked = validate_effect_response(payload, reply, "/w/doc", complete);
    if (failure.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(checked) << name << ": " << checked.error();
    } else {
      // This has to stop the test, since error() below may be read only from a failed result.
      ASSERT_FALSE(checked) << name;
      EXPECT_EQ(checked.error(), failure) << name;
    }
  }
}

TEST(ResolvedAdmission, ActiveResponseChecksTheStamp) {
  ActiveResolvedDocumentRequest active{"doc-1", "model-1", "op-1", "file-1", "rev-1"};
  auto reply = good_reply();
  // The active check passes with a null model: it looks at the receipt and the stamp, not at the
  // source.
  reply.set("model", nullptr);
  EXPECT_TRUE(active.validate_response(reply, "/w/doc"));
  auto unstamped = reply;
  std::erase_if(unstamped.as_object(), [](const auto& m) { return m.first == "nativeStamp"; });
  EXPECT_EQ(active.validate_response(unstamped, "/w/doc").error(), kNativeStampMissingText);
  // The good stamp has working and archived revision both at 3. Lowering the archived one to 2
  // makes them disagree, which is reported as a changed stamp and not as a missing one.
  reply.find("nativeStamp")->set("archivedRevision", 2);
  EXPECT_EQ(active.validate_response(reply, "/w/doc").error(), kNativeStampChangedText);
}

}  // namespace
}  // namespace vexo::desktop
