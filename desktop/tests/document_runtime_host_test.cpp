// The document commands against the stand-in runtime host that the desktop launches: a folder
// opened through the picker, its model drafts, a save, and the shutdown closing the document.

#include <gtest/gtest.h>

#include "documents/runtime_documents.hpp"
#include "document_test_app.hpp"
#include "sidecars_test_support.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace document_test;

TEST(DocumentsAgainstTheRuntimeHost, OpenDraftSaveAndTheShutdownsClose) {
  testing::TempDir data;
  testing::TempDir picked;
  testing::EnvGuard env;
  const auto record = data.path() / "record";
  // Has to happen before spawn_all, because a child process gets its environment when it starts.
  env.set("VEXO_STAND_IN_RECORD", record.string())
      .unset("VEXO_STAND_IN_OPEN_DOCUMENTS")
      .unset("VEXO_STAND_IN_CLOSE_FAILURES")
      .unset("VEXO_RUNTIME_HOST_FAULT");
  auto paths =
      SidecarPaths::for_resource_dir(testing::stand_in_resource_dir(), data.path() / "data");
  auto sidecars = spawn_all(paths);
  ASSERT_TRUE(sidecars.has_value()) << sidecars.error();
  // The temporary folder may be reached through a symbolic link. The resolved path is used both
  // for the dialog's answer and for the comparison with rootPath.
  const fs::path folder = fs::canonical(picked.path());
  {
    DocumentApp app(*sidecars, 1);
    // Queued before the command runs, as no user is there to answer the picker.
    app.backend().queue_file_dialog_answer(std::vector<std::string>{folder.string()});
    auto opened = app.call("open_document_dialog");
    ASSERT_TRUE(opened.resolved) << opened.json;
    const auto result = custody_test::parse(opened.json);
    const auto* status = result.find("status");
    ASSERT_TRUE(status && status->is_object()) << opened.json;
    const auto id = status->find("documentId")->as_string();
    EXPECT_EQ(status->find("rootPath")->as_string(), folder.string());

    auto owned =
        app.call("native_document_owner", json::write_compact(json::Object{{"documentId", id}}));
    ASSERT_TRUE(owned.resolved) << owned.json;
    auto document_owner = *custody_test::parse(owned.json).find("documentOwner");
    // The same id names the operation and, after "model-", the model, so the later read can
    // address the draft just created.
    const std::string operation = "5d0c7a3e-1b2f-4c6d-8e9a-0b1c2d3e4f50";
    json::Value draft = json::Object{{"documentOwner", document_owner},
                                     {"modelLocator", json::Value("model-" + operation)},
                                     {"operationId", json::Value(operation)},
                                     {"source", json::Value("first source")}};
    auto created = app.call("create_native_document_model",
                            json::write_compact(json::Object{{"request", draft}}));
    ASSERT_TRUE(created.resolved) << created.json;
    // The creation itself counts as the first committed revision.
    EXPECT_EQ(custody_test::parse(created.json).find("committedRevision")->as_u64(), 1u);
    auto read = app.call(
        "read_native_document_draft",
        json::write_compact(json::Object{
            {"request", json::Object{{"documentOwner", document_owner},
                                     {"modelLocator", json::Value("model-" + operation)}}}}));
    ASSERT_TRUE(read.resolved) << read.json;
    EXPECT_EQ(custody_test::parse(read.json).find("draft")->find("source")->as_string(),
              "first source");

    auto saved = app.call(
        "save_open_document",
        json::write_compact(json::Object{{"documentId", id}, {"archivePassword", "pw-secret"}}));
    ASSERT_TRUE(saved.resolved) << saved.json;
    EXPECT_EQ(custody_test::parse(saved.json).find("status")->find("saved")->as_bool(), true);
    // The archive password goes in with the request and must not be echoed in the reply.
    EXPECT_EQ(saved.json.find("pw-secret"), std::string::npos);
  }
  (*sidecars)->shutdown();
  // Read only after shutdown, when the close has had its chance to be recorded.
  auto lines = testing::read_lines(record);
  // Gives the index of the line, or lines.size() if it is absent.
  auto at = [&](std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // If the listing is missing, its index is the size and this fails. If only the close is missing
  // this would still pass, so the next check proves that the close is there.
  EXPECT_LT(at("request GET /desktop/v1/documents"), at("close doc-1"));
  EXPECT_LT(at("close doc-1"), static_cast<long>(lines.size()));
}

}  // namespace
}  // namespace vexo::desktop
