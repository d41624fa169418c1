// A stand-in for the package tool `vexoctl`, speaking its contract as the desktop relies on it:
// "--json" and command words, one JSON receipt on standard output, the last standard error line
// as the failure, install progress records on standard error when VEXO_MODEL_INSTALL_PROGRESS
// is "1", the workspace files of "package add", "package workspace sync" and "package
// upgrade" (with its promotion, rollback and retention), the explanation of an installed
// extension ("extension explain"), and a search over a scenario's catalog ("package search").
//
// What it does per command comes from a JSON scenario named by the base arguments
// "--scenario FILE" (before "--json") or by VEXOCTL_STANDIN_SCENARIO; stand-ins/vexoctl.md
// describes it. Without one, every command fails with one standard error line and status 2.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexo/domain_pack_core/load.hpp"
#include "vexo/domain_pack_core/release.hpp"
#include "vexo/extension/json_forms.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/extension/signature.hpp"
#include "vexo/extension_registry/submission.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/model_core/installed.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/ns_templates/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vexo::json;

// Loops because write may take fewer bytes than offered: 100 bytes accepted as 60 and then 40
// still go out whole. A zero or negative result drops the rest without telling the caller. There
// is no buffer in between, so bytes already written survive the abrupt exit in fail.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the process from wherever it is called, so callers use the values they have just tested
// without another branch. std::_Exit runs no destructors and flushes no streams, hence files must
// be closed before this point. Status 1 is mostly a refused operation, 2 a wrong call or scenario,
// 70 a failed fork.
[[noreturn]] void fail(std::string_view line, int status) {
  write_all(STDERR_FILENO, std::string(line) + "\n");
  std::_Exit(status);
}

// nullopt means the file could not be opened. An empty file gives an empty string instead, and
// callers rely on the difference to tell a missing manifest from a bad one.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The arguments in three views. For "vexoctl --scenario s.json --json package add pkg:a@1 --output
// d", words holds "package", "add" and "pkg:a@1", rest holds those three plus "--output" and "d",
// and argv holds the whole line, program name included, for the record.
struct Invocation {
  std::vector<std::string> argv;
  std::optional<std::string> scenario_path;
  std::vector<std::string> words;  // the command words after "--json"
  std::vector<std::string> rest;   // everything after "--json"

  // The first occurrence wins and the argument after it is taken as it stands, even when it looks
  // like a flag. A flag in last place has no value and counts as not given. Writing the bound as i
  // + 1 < size keeps an empty list from wrapping below zero.
  std::optional<std::string> option(std::string_view flag) const {
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == flag) return rest[i + 1];
    }
    return std::nullopt;
  }
  std::string command() const {
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
    return joined;
  }
};

// Splits the line at the first "--json". Without that word the first loop runs to the end, and
// rest and words both stay empty, so no command is recognised.
Invocation parse_arguments(int argc, char** argv) {
  Invocation invocation;
  invocation.argv.assign(argv, argv + argc);
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--json"; ++i) {
    // The extra increment consumes the file name, so that a name equal to "--json" is not mistaken
    // for the separator. A later "--scenario" replaces an earlier one; one after "--json" is not
    // looked at here.
    if (std::string_view(argv[i]) == "--scenario" && i + 1 < argc)
      invocation.scenario_path = argv[++i];
  }
  // Steps over "--json" itself. The test keeps i at argc when the word was absent, which leaves
  // the ranges below empty instead of past the end.
  if (i < argc) ++i;
  // Taken before the budget is skipped, so rest still contains "--timeout-ms" and its value while
  // words does not.
  invocation.rest.assign(argv + i, argv + argc);
  // The tool's own registry budget may stand before the command words.
  if (i + 1 < argc && std::string_view(argv[i]) == "--timeout-ms") i += 2;
  // The command words end at the first argument that begins with "-". In "package add --output d
  // x" the words are "package" and "add"; the trailing x is found in rest alone.
  for (; i < argc && !std::string_view(argv[i]).starts_with("-"); ++i) {
    invocation.words.emplace_back(argv[i]);
  }
  return invocation;
}

// The error_code form yields an empty path when the working directory cannot be read, where the
// other form would throw out of main.
std::string cwd_text() {
  std::error_code error;
  return fs::current_path(error).string();
}

// Appends one JSON line about this run to the file that the scenario names as "record"; without
// that member nothing is recorded. main calls it before the command does its work, so a run that
// later fails in a command has left its line too.
void record(const json::Value& scenario, const Invocation& invocation) {
  const json::Value* path = scenario.find("record");
  if (!path || !path->is_string()) return;
  json::Array argv;
  for (const auto& arg : invocation.argv) argv.emplace_back(arg);
  json::Value line = json::Object{};
  line.set("argv", std::move(argv));
  line.set("cwd", cwd_text());
  const char* progress = std::getenv("VEXO_MODEL_INSTALL_PROGRESS");
  // null stands for an unset variable and a string for a set one, which keeps "not set" apart from
  // "set to nothing".
  line.set("progress", progress ? json::Value(progress) : json::Value());
  // Whether the named variable exists in this environment is recorded, not its value. The member
  // is left out altogether when the option was not given.
  if (auto variable = invocation.option("--credential-env")) {
    line.set("credentialEnvSet", std::getenv(variable->c_str()) != nullptr);
  }
  if (auto projections = invocation.option("--projections")) {
    // The file's content is copied as it is at this moment. An unreadable file gives null, whereas
    // a run without the option has no "projections" member.
    auto content = read_text(*projections);
    line.set("projections", content ? json::Value(*content) : json::Value());
  }
  line.set("pid", static_cast<std::int64_t>(::getpid()));
  // O_APPEND puts the line at the end of what earlier runs left, so several runs can share one
  // record. A file created here is open to its owner alone, and a failure to open it drops the
  // line without changing the outcome of the command.
  int fd = ::open(path->as_string().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, json::write_compact(line) + "\n");
  ::close(fd);
}

// Adds a line of a different shape to the same record. start_grandchild uses it, and since main
// starts the grandchild before it calls record, the "grandchild" line stands ahead of the "argv"
// line of the same run.
void record_line(const json::Value& scenario, const json::Value& line) {
  const json::Value* path = scenario.find("record");
  if (!path || !path->is_string()) return;
  int fd = ::open(path->as_string().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, json::write_compact(line) + "\n");
  ::close(fd);
}

// A value of the wrong type counts as missing: {"sleepMs": "5"} gives the fallback, not 5. Most
// callers leave the fallback at 0, which switches the behaviour in question off.
std::uint64_t number(const json::Value& step, std::string_view key, std::uint64_t fallback = 0) {
  const json::Value* value = step.find(key);
  return value && value->is_u64() ? value->as_u64() : fallback;
}

// A member that is not a string reads as absent, while an empty string is returned as a present
// value.
std::optional<std::string> text(const json::Value& step, std::string_view key) {
  const json::Value* value = step.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The receipt a step gives: its text, or any other JSON value written compact.
std::optional<std::string> given_receipt(const json::Value& step) {
  // A string is passed on verbatim, so a scenario can have the run print something that is not
  // JSON at all. An empty string is still a given receipt: main then skips the built-in commands
  // and prints nothing for it.
  const json::Value* value = step.find("stdout");
  if (!value) return std::nullopt;
  return value->is_string() ? value->as_string() : json::write_compact(*value);
}

void sleep_ms(std::uint64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Forks a process that outlives the command and holds its output pipes, for callers that must cope
// with a pipe that stays open after the tool is gone. It is a grandchild as seen from whoever
// started this program. The parent does not wait for it.
void start_grandchild(const json::Value& scenario, const json::Value& step) {
  auto kind = text(step, "grandchild");
  if (!kind) return;
  // Half a minute unless the scenario says otherwise, so a forgotten process ends by itself.
  const auto lifetime = number(step, "grandchildMs", 30000);
  pid_t pid = ::fork();
  if (pid < 0) fail("vexoctl stand-in: fork failed", 70);
  if (pid == 0) {
    // "leaveGroup" moves the child into a session of its own, out of reach of a signal sent to the
    // process group. setsid works here because a freshly forked child leads no group. With another
    // kind the child stays in the group but ignores SIGTERM.
    if (*kind == "leaveGroup") {
      ::setsid();
    } else {
      ::signal(SIGTERM, SIG_IGN);
    }
    // Standard output and error stay open here: the desktop's pipes are held.
    sleep_ms(lifetime);
    // Returning instead would let the child carry on in main, run the command a second time and
    // print a second receipt.
    std::_Exit(0);
  }
  json::Value line = json::Object{};
  // In the parent, fork's result is the child's process id; writing it down lets a reader of the
  // record find or stop that process.
  line.set("grandchild", static_cast<std::int64_t>(pid));
  record_line(scenario, line);
}

// Changes files as the step, or its "afterReceipt" object, says. Relative paths start at the
// working directory. Writes come before removals, so a path listed under both is gone at the end.
// Failures are passed over.
void apply_files(const json::Value& step) {
  if (const json::Value* files = step.find("writeFiles"); files && files->is_object()) {
    for (const auto& [path, content] : files->as_object()) {
      // For a bare file name the parent path is empty; whatever error that gives lands in a code
      // that is not looked at, and the file is opened all the same.
      std::error_code ignored;
      fs::create_directories(fs::path(path).parent_path(), ignored);
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << (content.is_string() ? content.as_string() : json::write_compact(content));
    }
  }
  if (const json::Value* files = step.find("removeFiles"); files && files->is_array()) {
    for (const auto& path : files->as_array()) {
      std::error_code ignored;
      // Takes a whole directory as readily as a file, and a path that does not exist is no error.
      if (path.is_string()) fs::remove_all(path.as_string(), ignored);
    }
  }
}

// The stream is a temporary that is closed at the end of its statement, so the file is complete on
// return. The callers depend on that: they read such files back, and fail ends the process without
// flushing.
void write_json_file(const fs::path& path, const json::Value& value) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json::write_pretty(value) << "\n";
}

// Synchronization, promotion and "package upgrade SLOT" find their workspace here. Rollback and
// prune take it from the command words instead.
fs::path workspace_of(const Invocation& invocation) {
  return fs::path(invocation.option("--workspace").value_or(cwd_text()));
}

// Tolerates members that are missing or not strings, because package_add passes a manifest that
// nobody has validated: a name "acme/tables" without a version gives "pkg:acme/tables@unknown".
json::Value fmt_reference(const json::Value* name, const json::Value* version) {
  auto part = [](const json::Value* value) {
    return value && value->is_string() ? value->as_string() : std::string("unknown");
  };
  return json::Value("pkg:" + part(name) + "@" + part(version));
}

// "package add": the slot directory named by --output gets the step's manifest, else the
// scenario's.
std::string package_add(const json::Value& scenario, const json::Value& step,
                        const Invocation& invocation) {
  // The manifest is written as the scenario holds it, without a check. A faulty one is therefore
  // added without complaint and first refused when a synchronization reads the slot.
  auto output = invocation.option("--output");
  const json::Value* manifest = step.find("manifest");
  if (!manifest) manifest = scenario.find("manifest");
  if (!output || !manifest) fail("vexoctl stand-in: package add needs --output and a manifest", 1);
  write_json_file(fs::path(*output) / "vexo-extension.json", *manifest);
  const json::Value* name = manifest->find("name");
  const json::Value* version = manifest->find("version");
  json::Value receipt = json::Object{};
  receipt.set("package", fmt_reference(name, version));
  return json::write_compact(receipt);
}

// Looks at the whole of rest, the last argument included. Invocation::option cannot report a flag
// there, since no value follows it.
bool has_flag(const Invocation& invocation, std::string_view flag) {
  return std::find(invocation.rest.begin(), invocation.rest.end(), flag) != invocation.rest.end();
}

// The digest of the governance file given after `flag`; null without one.
json::Value governance_digest(const Invocation& invocation, std::string_view flag) {
  auto path = invocation.option(flag);
  // Not giving the flag is allowed and yields null; naming a file that cannot be read ends the
  // run.
  if (!path) return json::Value();
  auto text = read_text(*path);
  if (!text) fail("vexoctl stand-in: cannot read " + *path, 1);
  // The digest covers the file's bytes as they are, so a policy that is merely indented
  // differently has another digest and makes the catalog stale.
  return json::Value(vexo::sha256_digest(*text));
}

// "--check": the workspace's catalog must be the one a synchronization would write now.
void check_catalog(const fs::path& catalog_path, const json::Value& expected) {
  auto text = read_text(catalog_path);
  if (!text) fail("vexoctl stand-in: the workspace has no catalog", 1);
  // Parsed values are compared, not bytes, so the indentation of the stored catalog does not
  // matter. One that no longer parses counts as stale.
  auto found = json::parse(*text);
  if (!found || *found != expected) fail("vexoctl stand-in: the workspace catalog is stale", 1);
}

// "package workspace sync": the catalog and the lockfile of the slots present, each entry
// derived from its slot directory alone, the governance digests from the files given; with
// "--check" nothing is written and a catalog that differs fails the run.
json::Value workspace_sync_receipt(const Invocation& invocation, const fs::path& workspace) {
  namespace extension = vexo::extension;
  // Runs in three stages: read the slots, derive catalog and lockfile, then compare or write. A
  // bad slot or an unreadable governance file ends the run in the first two, before a workspace
  // file is touched.
  const fs::path packages_dir = workspace / ".vexo" / "packages";
  json::Array packages;
  json::Array locked;
  // Totals the exports over the slots, for the receipt; the catalog lists them per package.
  std::uint64_t export_count = 0;
  std::error_code error;
  std::vector<fs::path> slots;
  // With the error_code form a missing packages directory gives an empty range, so a workspace
  // without packages gets a catalog with an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(packages_dir, error)) {
    if (entry.is_directory()) slots.push_back(entry.path());
  }
  // Directory order is unspecified. Without the sort the entries could change places between runs,
  // and "--check" would call an unchanged workspace stale.
  std::sort(slots.begin(), slots.end());
  for (const auto& slot : slots) {
    auto text = read_text(slot / "vexo-extension.json");
    if (!text) fail("vexoctl stand-in: slot " + slot.filename().string() + " has no manifest", 1);
    // The extension library decides what a valid manifest is. Name, version, exports and digest
    // below come from its result, not from the raw JSON.
    auto manifest = extension::read_manifest_document(*text);
    if (!manifest)
      fail("vexoctl stand-in: slot " + slot.filename().string() + ": invalid manifest", 1);
    json::Array exports;
    for (const auto& spec : manifest->exports) {
      json::Value item = json::Object{};
      item.set("name", spec.name);
      item.set("execution", std::string(json::enum_name(spec.execution)));
      exports.push_back(std::move(item));
      ++export_count;
    }
    const std::string reference = "pkg:" + manifest->name + "@" + manifest->version;
    json::Value package = json::Object{};
    package.set("path", ".vexo/packages/" + slot.filename().string());
    package.set("ecosystem", "vexo");
    package.set("source", "stand-in");
    package.set("packageReference", reference);
    package.set("manifestDigest", manifest->digest());
    package.set("exports", std::move(exports));
    packages.push_back(std::move(package));
    // The lock entry repeats the reference and the digest of the catalog entry, both from the one
    // parsed manifest, so the two files agree on each slot.
    json::Value lock = json::Object{};
    lock.set("slot", slot.filename().string());
    lock.set("package", reference);
    lock.set("manifestDigest", manifest->digest());
    locked.push_back(std::move(lock));
  }
  // Has to be read before the array is moved into the catalog; afterwards its size is no longer
  // dependable.
  const auto count = packages.size();
  json::Value catalog = json::Object{};
  catalog.set("schemaVersion", 2);
  catalog.set("packages", std::move(packages));
  const json::Value policy = governance_digest(invocation, "--policy");
  const json::Value advisories = governance_digest(invocation, "--advisories");
  // An absent digest is left out of the catalog, though the receipt shows it as null. A catalog
  // written with "--policy" therefore fails a later "--check" that omits the flag, because the
  // expected one has no "policyDigest".
  if (!policy.is_null()) catalog.set("policyDigest", policy);
  if (!advisories.is_null()) catalog.set("advisoryDigest", advisories);
  json::Value lockfile = json::Object{};
  lockfile.set("lockVersion", 1);
  lockfile.set("packages", std::move(locked));
  const fs::path catalog_path = workspace / ".vexo" / "vexo-package-catalog.json";
  const fs::path lock_path = workspace / ".vexo" / "vexo-extension.lock";
  if (has_flag(invocation, "--check")) {
    // Does not return when the catalogs differ, so under "--check" the receipt below is reached
    // after a match and nothing has been written.
    check_catalog(catalog_path, catalog);
  } else {
    write_json_file(catalog_path, catalog);
    write_json_file(lock_path, lockfile);
  }
  json::Value receipt = json::Object{};
  receipt.set("workspaceDirectory", workspace.string());
  receipt.set("packagesDirectory", packages_dir.string());
  receipt.set("lockPath", lock_path.string());
  receipt.set("catalogPath", catalog_path.string());
  receipt.set("packages", static_cast<std::uint64_t>(count));
  receipt.set("exports", export_count);
  receipt.set("policyDigest", policy);
  receipt.set("advisoryDigest", advisories);
  receipt.set("checked", true);
  return receipt;
}

// The receipt is built as a value in the function above because promotion and rollback nest it
// under "workspace"; a synchronization run by itself prints it as text here.
std::string workspace_sync(const Invocation& invocation) {
  return json::write_compact(workspace_sync_receipt(invocation, workspace_of(invocation)));
}

// "pkg:NAME@VERSION" of the package installed in `slot_dir`.
std::string slot_reference(const fs::path& slot_dir) {
  // Also serves as the test that a slot is really installed: a missing manifest and an invalid one
  // both end the run, with the same message.
  auto text = read_text(slot_dir / "vexo-extension.json");
  if (!text) fail("vexoctl stand-in: " + slot_dir.string() + " holds no package", 1);
  auto manifest = vexo::extension::read_manifest_document(*text);
  if (!manifest) fail("vexoctl stand-in: " + slot_dir.string() + " holds no package", 1);
  return "pkg:" + manifest->name + "@" + manifest->version;
}

// Replaces the destination instead of merging into it, so a file that was in the old copy but not
// in the new one does not linger.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::remove_all(to, error);
  fs::create_directories(to.parent_path(), error);
  // The same error variable is passed to the three calls and the last one sets it afresh, so the
  // test below judges the copy alone. Removing a destination that was not there does not matter.
  fs::copy(from, to, fs::copy_options::recursive, error);
  if (error) fail("vexoctl stand-in: cannot copy " + from.string() + ": " + error.message(), 1);
}

// "package upgrade promote CANDIDATE --workspace WS": the slot that the candidate's plan names
// keeps its installed package as the rollback state ".vexo/rollback/SLOT", the promotion's
// receipt file is written, the workspace is synchronized again and the promotion receipt
// printed. The installed files themselves stay as they are.
std::string package_promote(const Invocation& invocation) {
  // The words "package upgrade promote" take places 0 to 2, which puts the candidate at 3.
  if (invocation.words.size() < 4) fail("vexoctl stand-in: promote needs a candidate", 1);
  const fs::path candidate(invocation.words[3]);
  const fs::path workspace = workspace_of(invocation);
  auto text = read_text(candidate / "vexo-package-upgrade-plan.json");
  // A plan that is missing, is not JSON or lacks one of the two members leads to the single
  // failure below.
  auto plan = json::parse(text.value_or(""));
  const json::Value* existing = plan ? plan->find("existingDirectory") : nullptr;
  const json::Value* to = plan ? plan->find("toCoordinate") : nullptr;
  if (!existing || !existing->is_string() || !to || !to->is_string()) {
    fail("vexoctl stand-in: the candidate has no upgrade plan", 1);
  }
  // Of the plan's directory the last component alone is used and joined to this run's workspace:
  // "/ws/.vexo/packages/tables" gives the slot "tables". The workspace stored in the plan plays no
  // part.
  const std::string slot = fs::path(existing->as_string()).filename().string();
  const fs::path installed = workspace / ".vexo" / "packages" / slot;
  const fs::path backup = workspace / ".vexo" / "rollback" / slot;
  // Called before the copy on purpose. copy_tree begins by deleting the old backup, so a slot
  // without a valid package has to fail first.
  const std::string from = slot_reference(installed);
  // There is one rollback state per slot; a second promotion overwrites the one that the first
  // kept.
  copy_tree(installed, backup);
  json::Value receipt = json::Object{};
  receipt.set("workspaceDirectory", workspace.string());
  receipt.set("slot", slot);
  receipt.set("fromCoordinate", from);
  receipt.set("toCoordinate", *to);
  receipt.set("installedDirectory", installed.string());
  receipt.set("backupDirectory", backup.string());
  // Named after the slot, so a later promotion of it replaces the file. Prune counts the files in
  // this directory.
  const fs::path receipt_path = workspace / ".vexo" / "receipts" / (slot + "-promotion.json");
  receipt.set("receiptPath", receipt_path.string());
  // Saved before "workspace" is added. The file on disk thus lacks the synchronization result that
  // the printed receipt carries.
  write_json_file(receipt_path, receipt);
  receipt.set("workspace", workspace_sync_receipt(invocation, workspace));
  return json::write_compact(receipt);
}

// "package upgrade rollback WS --slot SLOT": the rollback state of the slot is installed again;
// the replaced installation goes to ".vexo/candidates/SLOT-replaced".
std::string package_rollback(const Invocation& invocation) {
  auto slot = invocation.option("--slot");
  // Unlike promotion, rollback has its workspace as the fourth word and the slot as a flag.
  if (invocation.words.size() < 4 || !slot) fail("vexoctl stand-in: rollback needs a slot", 1);
  const fs::path workspace(invocation.words[3]);
  const fs::path installed = workspace / ".vexo" / "packages" / *slot;
  const fs::path backup = workspace / ".vexo" / "rollback" / *slot;
  // Must stand before the copies: copy_tree clears its destination first, so starting from a
  // backup that does not exist would cost the installed package.
  if (!fs::is_directory(backup))
    fail("vexoctl stand-in: slot " + *slot + " has no rollback state", 1);
  const fs::path replaced = workspace / ".vexo" / "candidates" / (*slot + "-replaced");
  // Read while the old package is still in place. The same call on the same directory further down
  // then names the restored package.
  const std::string replaced_reference = slot_reference(installed);
  // The order matters: the installed package has to be set aside before the next line overwrites
  // it.
  copy_tree(installed, replaced);
  copy_tree(backup, installed);
  std::error_code error;
  // The state is used up. Another rollback of this slot is refused until a new promotion creates
  // one.
  fs::remove_all(backup, error);
  json::Value receipt = json::Object{};
  receipt.set("workspaceDirectory", workspace.string());
  receipt.set("slot", *slot);
  receipt.set("restoredCoordinate", slot_reference(installed));
  receipt.set("replacedCoordinate", replaced_reference);
  receipt.set("installedDirectory", installed.string());
  receipt.set("replacedCandidateDirectory", replaced.string());
  // Synchronizes after the copies, so that catalog and lockfile describe the restored package.
  receipt.set("workspace", workspace_sync_receipt(invocation, workspace));
  return json::write_compact(receipt);
}

// "package upgrade prune WS --keep N (--dry-run | --yes)": with a retention of 0 every rollback
// state is an entry, removed only with "--yes"; promotion receipts are the active receipts.
std::string package_prune(const Invocation& invocation) {
  if (invocation.words.size() < 4) fail("vexoctl stand-in: prune needs a workspace", 1);
  const fs::path workspace(invocation.words[3]);
  // What counts is whether this is 0. With another number, the default 3 included, no state is
  // listed or removed.
  const auto keep = std::stoull(invocation.option("--keep").value_or("3"));
  // A dry run lists the same entries as a real one, with "removed" false.
  const bool dry_run = has_flag(invocation, "--dry-run");
  std::error_code error;
  std::vector<fs::path> states;
  // The paths are collected before the removals start, so the directory does not change while it
  // is being iterated. A missing rollback directory gives none.
  for (const auto& entry : fs::directory_iterator(workspace / ".vexo" / "rollback", error)) {
    states.push_back(entry.path());
  }
  std::sort(states.begin(), states.end());
  std::uint64_t receipts = 0;
  for (const auto& entry : fs::directory_iterator(workspace / ".vexo" / "receipts", error)) {
    // Regular files are counted whatever their names; subdirectories are not.
    receipts += entry.is_regular_file() ? 1 : 0;
  }
  json::Array entries;
  if (keep == 0) {
    for (const auto& state : states) {
      if (!dry_run) fs::remove_all(state, error);
      json::Value entry = json::Object{};
      entry.set("kind", "rollbackState");
      entry.set("path", state.string());
      entry.set("removed", !dry_run);
      entries.push_back(std::move(entry));
    }
  }
  json::Value receipt = json::Object{};
  receipt.set("workspaceDirectory", workspace.string());
  receipt.set("keep", static_cast<std::uint64_t>(keep));
  receipt.set("dryRun", dry_run);
  receipt.set("retainedActiveReceipts", receipts);
  receipt.set("retainedInactiveReceipts", static_cast<std::uint64_t>(0));
  receipt.set("entries", std::move(entries));
  return json::write_compact(receipt);
}

// "package upgrade SLOT": the candidate directory named by --output gets a plan that binds the
// workspace and the slot.
std::string package_upgrade(const Invocation& invocation) {
  // Reached for a third word other than "promote", "rollback" and "prune". It writes a plan and
  // nothing else: no package files are placed in the candidate and the slot is not checked, which
  // promotion does later.
  auto output = invocation.option("--output");
  if (!output || invocation.words.size() < 3) {
    fail("vexoctl stand-in: package upgrade needs a slot and --output", 1);
  }
  const fs::path workspace = workspace_of(invocation);
  const fs::path candidate(*output);
  const std::string& slot = invocation.words[2];
  json::Value plan = json::Object{};
  plan.set("schemaVersion", 2);
  plan.set("workspaceDirectory", workspace.string());
  plan.set("slot", slot);
  // Promotion reads this member and "toCoordinate" back from the file. The last component has to
  // stay the slot name, since that is how the slot is recovered.
  plan.set("existingDirectory", (workspace / ".vexo" / "packages" / slot).string());
  plan.set("candidateDirectory", candidate.string());
  plan.set("planPath", (candidate / "vexo-package-upgrade-plan.json").string());
  // Without "--to" the target is open: slot "tables" gives "pkg:tables@latest".
  plan.set("toCoordinate", invocation.option("--to").value_or("pkg:" + slot + "@latest"));
  // The file and the printed receipt are the same value, so a caller may use either.
  write_json_file(candidate / "vexo-package-upgrade-plan.json", plan);
  return json::write_compact(plan);
}

// One artifact as "extension explain" reports it: the manifest's facts, the file's size and
// fixed run-time facts.
json::Value explained_artifact(const fs::path& dir, const vexo::extension::ArtifactSpec& artifact) {
  // Collects the error of the size query. On failure file_size returns a huge number, so the item
  // reports 0 for an artifact that is missing from the directory.
  std::error_code error;
  const auto size = fs::file_size(dir / artifact.path, error);
  json::Value item = json::Object{};
  item.set("id", artifact.id);
  item.set("path", artifact.path);
  item.set("digest", artifact.digest);
  item.set("sizeBytes", static_cast<std::uint64_t>(error ? 0 : size));
  item.set("engine", std::string(json::enum_name(artifact.engine)));
  item.set("format", std::string(json::enum_name(artifact.format)));
  item.set("languageProfile",
           artifact.language_profile ? json::Value(*artifact.language_profile) : json::Value());
  item.set("profileStatus", "declared");
  item.set("portability", "portable");
  item.set("executionLane", "worker");
  item.set("isolationProvider", "stand-in");
  // The unknown facts are present as null rather than left out, so the item has the same members
  // for each artifact.
  item.set("target", json::Value());
  item.set("currentTarget", json::Value());
  item.set("targetCompatible", json::Value());
  item.set("capsuleRuntime", json::Value());
  json::Value startup = json::Object{};
  startup.set("status", "unmeasured");
  startup.set("source", "stand-in");
  item.set("startupCost", std::move(startup));
  json::Value certification = json::Object{};
  certification.set("status", "uncertified");
  certification.set("openEvidence", json::Array{});
  item.set("certification", std::move(certification));
  return item;
}

// Uses the library's own JSON forms for the nested parts. The optional effect result and
// documentation become null when the manifest has none.
json::Value explained_export(const vexo::extension::ExportSpec& spec) {
  json::Value item = json::Object{};
  item.set("name", spec.name);
  item.set("artifact", spec.artifact);
  item.set("entrypoint", spec.entrypoint);
  item.set("invocation", json::to_value(spec.invocation));
  item.set("execution", json::to_value(spec.execution));
  item.set("determinism", json::to_value(spec.determinism));
  item.set("incrementality", json::to_value(spec.incrementality));
  item.set("capabilities", json::to_value(spec.capabilities));
  item.set("budget", json::to_value(spec.budget));
  item.set("signature", json::to_value(spec.signature));
  item.set("effectResult",
           spec.effect_result ? json::to_value(*spec.effect_result) : json::Value());
  item.set("signatureDigest",
           vexo::extension::extension_signature_digest(spec.signature, spec.effect_result));
  item.set("documentation", spec.documentation ? json::Value(*spec.documentation) : json::Value());
  return item;
}

// "extension explain DIR [--export NAME]": the installed manifest of DIR explained.
std::string extension_explain(const Invocation& invocation) {
  if (invocation.words.size() < 3) fail("vexoctl stand-in: extension explain needs a directory", 1);
  const fs::path dir(invocation.words[2]);
  auto text = read_text(dir / "vexo-extension.json");
  if (!text) fail("vexoctl stand-in: " + dir.string() + " has no manifest", 1);
  auto manifest = vexo::extension::read_manifest_document(*text);
  if (!manifest) fail("vexoctl stand-in: " + dir.string() + ": invalid manifest", 1);
  const auto selected = invocation.option("--export");
  json::Array exports;
  json::Array artifacts;
  // Without "--export" everything is listed. With it the exports are matched by exact name, and a
  // name that the manifest lacks gives empty lists, not a failure.
  for (const auto& spec : manifest->exports) {
    if (!selected || spec.name == *selected) exports.push_back(explained_export(spec));
  }
  for (const auto& artifact : manifest->artifacts) {
    // An artifact is kept when the selected export refers to it. With artifacts a and b and an
    // export f in b, "--export f" lists b alone.
    const auto* chosen = selected ? manifest->find_export(*selected) : nullptr;
    if (!selected || (chosen && chosen->artifact == artifact.id)) {
      artifacts.push_back(explained_artifact(dir, artifact));
    }
  }
  json::Value explanation = json::Object{};
  explanation.set("schemaVersion", 1);
  explanation.set("ok", true);
  explanation.set("package", manifest->name);
  explanation.set("version", manifest->version);
  explanation.set("manifestDigest", manifest->digest());
  explanation.set("selectedExport", selected ? json::Value(*selected) : json::Value());
  explanation.set("artifacts", std::move(artifacts));
  explanation.set("exports", std::move(exports));
  return json::write_compact(explanation);
}

// The receipt of a publication rebuilt and signed by the same libraries the desktop's store
// uses, so that its digests and counts agree with the store's own rebuild.
struct Rebuilt {
  // A view suffices because the kinds passed in are string literals, which outlive the struct.
  std::string_view kind;  // empty for a library, which names none
  std::string coordinate;
  std::string release_digest;
  std::string request_digest;
  // Digest and size of each object in the descriptor's order, repeated digests included; whether
  // the repeats count is decided by the flag below.
  std::vector<std::pair<std::string, std::uint64_t>> objects;
  // True for extensions: an object listed twice is counted twice. For the other kinds equal
  // digests are counted once.
  bool count_every_entry = false;
};

// Accepts a descriptor of each library as long as it has a coordinate, a release digest and
// objects with digest and size. The request digest stays empty here, and the caller fills it in.
template <class Descriptor>
Rebuilt rebuilt_from(std::string_view kind, const Descriptor& d, bool count_every_entry) {
  // The values are matched to the fields of Rebuilt by position, so a field moved there has to
  // move here as well.
  Rebuilt out{kind, d.coordinate, d.release_digest, "", {}, count_every_entry};
  for (const auto& object : d.objects) out.objects.emplace_back(object.digest, object.size);
  return out;
}

// Members set in (or added to) a built-in receipt.
void apply_receipt_patch(const json::Value& step, json::Value& receipt) {
  if (const json::Value* patch = step.find("receiptPatch"); patch && patch->is_object()) {
    // Replaces a member of that name or adds it. Callers patch after filling in the computed
    // values, so the scenario's value wins. Removing a member takes "receiptRemove", which
    // artifact_install alone knows.
    for (const auto& [key_name, value] : patch->as_object()) receipt.set(key_name, value);
  }
}

std::string publish_dry_run(const json::Value& step, const Invocation& invocation) {
  // Missing arguments end with status 2, as does an unreadable key; a publication that the library
  // rejects ends with 1.
  if (invocation.words.size() < 2) fail("vexoctl stand-in: publish needs a root", 2);
  const std::string root = invocation.words[1];
  auto key_path = invocation.option("--private-key");
  if (!key_path) fail("error: --private-key is required", 2);
  auto key = read_text(*key_path);
  if (!key) fail("error: cannot read the private key", 2);
  const auto publisher = invocation.option("--publisher");
  // symlink_status does not follow links, so a dangling link counts as a manifest that is there,
  // and the library then reports what is wrong with it.
  auto exists = [&root](std::string_view name) {
    std::error_code error;
    return fs::symlink_status(fs::path(root) / name, error).type() != fs::file_type::not_found;
  };
  Rebuilt rebuilt;
  // The first manifest found decides the kind. A folder that holds both an extension and a model
  // manifest is published as an extension.
  if (exists("vexo-extension.json")) {
    auto prepared = vexo::extension_registry::prepare_submission(root, *key);
    if (!prepared) fail("error: " + prepared.error(), 1);
    rebuilt = rebuilt_from("", prepared->descriptor, true);
    rebuilt.request_digest = prepared->descriptor.request_digest().value_or("");
  } else if (exists("vexo-template.json")) {
    auto prepared = vexo::ns_templates::prepare_template_submission(root, *key);
    if (!prepared) fail("error: " + prepared.error().text(), 1);
    rebuilt = rebuilt_from("template", prepared->descriptor, false);
    rebuilt.request_digest = prepared->descriptor.request_digest().value_or("");
  } else if (exists("vexo-domain-pack.json")) {
    // Asked for in this branch alone, since the other libraries are not given a publisher.
    if (!publisher) fail("error: --publisher is required for a Domain Pack", 2);
    auto prepared = vexo::domain_pack::prepare_domain_pack_submission(root, *publisher, *key);
    if (!prepared) fail("error: " + prepared.error().message(), 1);
    rebuilt = rebuilt_from("Domain Pack", prepared->descriptor, false);
    rebuilt.request_digest = prepared->descriptor.request_digest().value_or("");
  } else if (exists("vexo-model.json")) {
    auto prepared = vexo::model::prepare_model_submission(root, *key);
    if (!prepared) fail("error: " + prepared.error().text(), 1);
    rebuilt = rebuilt_from("model", prepared->descriptor, false);
    rebuilt.request_digest = prepared->descriptor.request_digest().value_or("");
  } else {
    fail("error: no Vexo manifest in " + root, 1);
  }
  // Keyed by digest, which merges repeats. For the entries (d1, 10), (d1, 10) and (d2, 5) this
  // holds two objects of 15 bytes together, while counting every entry gives three objects and 25
  // bytes.
  std::map<std::string, std::uint64_t> distinct(rebuilt.objects.begin(), rebuilt.objects.end());
  std::uint64_t count = rebuilt.count_every_entry ? rebuilt.objects.size() : distinct.size();
  std::uint64_t bytes = 0;
  if (rebuilt.count_every_entry) {
    for (const auto& object : rebuilt.objects) bytes += object.second;
  } else {
    for (const auto& object : distinct) bytes += object.second;
  }
  json::Value receipt = json::Object{};
  receipt.set("ok", true);
  // Left out for an extension, whose kind is empty.
  if (!rebuilt.kind.empty()) receipt.set("kind", std::string(rebuilt.kind));
  receipt.set("dryRun", true);
  receipt.set("coordinate", rebuilt.coordinate);
  receipt.set("releaseDigest", rebuilt.release_digest);
  receipt.set("requestDigest", rebuilt.request_digest);
  receipt.set("objectCount", count);
  receipt.set("objectBytes", bytes);
  receipt.set("uploadedObjects", std::uint64_t{0});
  receipt.set("state", "prepared");
  apply_receipt_patch(step, receipt);
  // The extra text follows the closing brace directly and is not part of the JSON, so a scenario
  // can test how a caller treats output with a tail.
  return json::write_compact(receipt) + text(step, "appendStdout").value_or("");
}

// The small project a registry artifact installs: source files, a model, a dot directory and
// node_modules, and the manifest of a solution.
constexpr std::string_view kInstalledSolutionManifest = R"({
  "schemaVersion": 1,
  "kind": "vexo.domain-pack.v1",
  "id": "claims",
  "version": "1.2.0",
  "commercialAdmission": {"profile": "required-v1", "productId": "Claims Suite"},
  "purpose": {"id": "claims", "label": "Claims", "description": "Handles claims"},
  "modules": [{"path": "modules/main.wasm", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "extensions": [{"package": "pkg:acme/tables@1.2.0", "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}],
  "templates": [{"id": "letter", "path": "templates/letter.typ", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "requestedCapabilities": ["job.run", "model.read"]
}
)";

bool is_artifact_install(const Invocation& invocation) {
  const auto& w = invocation.words;
  return w.size() >= 2 && (w[0] == "template" || w[0] == "domain-pack") && w[1] == "install";
}

// `template install COORD --destination DIR` or `domain-pack install COORD --output DIR`: makes
// DIR with the project (unless `installNoFolder`; `projectFiles` adds or replaces files) and
// prints the receipt, changed by `receiptPatch` and `receiptRemove`.
std::string artifact_install(const json::Value& step, const Invocation& invocation) {
  // The two commands share this function and differ in the destination flag, the added solution
  // manifest and the name of the count in the receipt.
  const bool solution = invocation.words[0] == "domain-pack";
  const auto destination = invocation.option(solution ? "--output" : "--destination");
  if (!destination || invocation.words.size() < 3) fail("error: install needs a destination", 2);
  // Keyed by path, so an entry of "projectFiles" with a known path replaces the content and a new
  // path adds a file. A template starts with 5 files; extras for "README.md" and "a.txt" make 6.
  std::map<std::string, std::string> project = {
      {"README.md", "# Installed project\n"},
      {"src/main.ts", "export const answer = 42;\n"},
      {"models/main.vexo", "{\"model\":\"main\"}\n"},
      {".vexo/state.json", "{}\n"},
      {"node_modules/left-pad/index.js", "module.exports = 1;\n"},
  };
  if (solution) project["vexo-domain-pack.json"] = std::string(kInstalledSolutionManifest);
  if (const json::Value* extra = step.find("projectFiles"); extra && extra->is_object()) {
    for (const auto& [path, content] : extra->as_object()) {
      project[path] = content.is_string() ? content.as_string() : json::write_compact(content);
    }
  }
  const json::Value* no_folder = step.find("installNoFolder");
  // With "installNoFolder" the receipt below is still printed and still counts the files, so the
  // run claims success without a folder to show for it.
  if (!(no_folder && no_folder->is_bool() && no_folder->as_bool())) {
    std::error_code error;
    // Returns false for a directory that is already there, so an install does not merge into an
    // existing folder.
    if (!fs::create_directory(*destination, error)) fail("error: destination exists", 1);
    for (const auto& [path, content] : project) {
      fs::path file = fs::path(*destination) / path;
      fs::create_directories(file.parent_path(), error);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
  }
  const std::string coordinate = invocation.words[2];
  json::Value receipt = json::Object{};
  receipt.set("coordinate", coordinate);
  receipt.set("destination", *destination);
  // Derived from the coordinate's text and not from the files: the same coordinate gives the same
  // digests in each run, whatever "projectFiles" changes.
  receipt.set("releaseDigest", vexo::sha256_digest("release " + coordinate));
  receipt.set("manifestDigest", vexo::sha256_digest("manifest " + coordinate));
  receipt.set("publisherKeyId", "ed25519:" + std::string(43, 'K'));
  receipt.set(solution ? "artifacts" : "files", static_cast<std::uint64_t>(project.size()));
  if (solution) {
    // This one covers the manifest text that is in the project now, so a manifest replaced through
    // "projectFiles" changes it.
    receipt.set("manifestObjectDigest", vexo::sha256_digest(project["vexo-domain-pack.json"]));
  }
  if (const json::Value* patch = step.find("receiptPatch"); patch && patch->is_object()) {
    for (const auto& [key_name, value] : patch->as_object()) receipt.set(key_name, value);
  }
  // Comes after the patch, so a member named in both is missing from the output.
  if (const json::Value* removed = step.find("receiptRemove"); removed && removed->is_array()) {
    auto& members = receipt.as_object();
    for (const auto& key_name : removed->as_array()) {
      // The member name is wrapped as a JSON value for the comparison; an entry of the list that
      // is not a string therefore matches nothing.
      std::erase_if(members,
                    [&key_name](const auto& m) { return json::Value(m.first) == key_name; });
    }
  }
  return json::write_compact(receipt);
}

// "extension validate DIR": the manifest's identity and digest, no diagnostics.
// "extension dev DIR [--watch]": once, the completion receipt (patched by the step); with
// --watch, a cycle report every `cycleMs` (1000) until SIGTERM, or `cycles` reports.
std::optional<std::string> extension_development(const json::Value& step,
                                                 const Invocation& invocation) {
  if (invocation.words.size() < 3) fail("vexoctl stand-in: extension needs a directory", 1);
  const fs::path dir(invocation.words[2]);
  // Read once, ahead of the cycles. An edit made while "--watch" runs does not change the digest
  // in later reports.
  auto text = read_text(dir / "vexo-extension.json");
  if (!text) fail("vexoctl stand-in: " + dir.string() + " has no manifest", 1);
  auto manifest = vexo::extension::read_manifest_document(*text);
  if (!manifest) fail("vexoctl stand-in: " + dir.string() + ": invalid manifest", 1);
  json::Value report = json::Object{};
  report.set("ok", true);
  report.set("package", manifest->name);
  report.set("version", manifest->version);
  report.set("manifestDigest", manifest->digest());
  // Returns before the patch, so "receiptPatch" affects "extension dev" but not "extension
  // validate".
  if (invocation.words[1] == "validate") {
    report.set("diagnostics", json::Array{});
    return json::write_compact(report);
  }
  report.set("tests", json::Array{});
  report.set("bindings", json::Array{});
  report.set("lockfileUpdated", false);
  // Applied before the loop, hence patched members appear in each report, while "cycle" is set
  // afterwards and overrides a patched one.
  apply_receipt_patch(step, report);
  const bool watch = std::ranges::find(invocation.rest, "--watch") != invocation.rest.end();
  if (!watch) return json::write_compact(report);
  // Without a "cycles" member the limit is the largest 64-bit number, in practice until a signal
  // ends the process.
  const auto cycles = number(step, "cycles", std::numeric_limits<std::uint64_t>::max());
  for (std::uint64_t cycle = 1; cycle <= cycles; ++cycle) {
    report.set("cycle", cycle);
    // Each report goes out as its cycle happens. Returning it is no option, as main prints a
    // receipt once, at the end.
    write_all(STDOUT_FILENO, json::write_compact(report) + "\n");
    // No pause follows the last report, so a run with "cycles" 1 ends at once.
    if (cycle < cycles) sleep_ms(number(step, "cycleMs", 1000));
  }
  // An empty string tells main that the command was handled and that there is nothing left to
  // print. nullopt would send main on to the built-in commands and, without a step, to its
  // failure.
  return std::string();
}

// Every object of the manifest with a "path" and a "sha256" gets the digest of that file again;
// the paths whose digest changed, in manifest order.
void resync_hashes(const fs::path& root, json::Value& value, json::Array& updated) {
  // Walks the whole manifest and edits it in place, wherever the path and hash pairs stand, so a
  // new list of artifacts in the format needs no change here.
  if (value.is_array()) {
    for (auto& item : value.as_array()) resync_hashes(root, item, updated);
    return;
  }
  if (!value.is_object()) return;
  const json::Value* path = value.find("path");
  const json::Value* declared = value.find("sha256");
  if (path && path->is_string() && declared && declared->is_string()) {
    // A file that cannot be read keeps its declared hash and is not reported.
    if (auto bytes = read_text(root / path->as_string())) {
      auto digest = vexo::sha256_hex(*bytes);
      if (digest != declared->as_string()) {
        // path and declared point into value, so the path is copied out before set changes the
        // object, and neither pointer is used after that.
        updated.emplace_back(path->as_string());
        value.set("sha256", std::move(digest));
      }
    }
  }
  // Goes on into the members of an object that was itself handled, which covers pairs nested
  // inside pairs and puts an outer path before an inner one.
  for (auto& [key, member] : value.as_object()) resync_hashes(root, member, updated);
}

// "domain-pack sync DIR": the declared artifact hashes rewritten, the changed files reported.
// "domain-pack test DIR": the solution loaded by the solution library and its counts reported.
std::string domain_pack_development(const json::Value& step, const Invocation& invocation) {
  if (invocation.words.size() < 3) fail("vexoctl stand-in: domain-pack needs a directory", 1);
  const fs::path root(invocation.words[2]);
  json::Value report = json::Object{};
  report.set("ok", true);
  // main sends nothing but "sync" and "test" here, so the other branch is the test.
  if (invocation.words[1] == "sync") {
    auto text = read_text(root / "vexo-domain-pack.json");
    if (!text) fail("vexoctl stand-in: " + root.string() + " has no solution manifest", 1);
    auto manifest = json::parse(*text);
    if (!manifest) fail("vexoctl stand-in: " + root.string() + ": invalid solution manifest", 1);
    json::Array updated;
    resync_hashes(root, *manifest, updated);
    // When the hashes already match, the file keeps its bytes and its time stamp. One changed hash
    // has the whole manifest written again in the pretty form.
    if (!updated.empty()) write_json_file(root / "vexo-domain-pack.json", *manifest);
    report.set("path", root.string());
    report.set("check", false);
    report.set("updated", std::move(updated));
  } else {
    // The solution library judges the directory; its message becomes the failure line.
    auto loaded = vexo::domain_pack::verify_directory(root.string());
    if (!loaded) fail("vexoctl stand-in: " + loaded.error().message(), 1);
    // Module and template counts come from the loaded manifest. The assertion counts and the
    // qualification figures are fixed and say nothing about the solution, so a test that needs
    // others sets them through "receiptPatch".
    json::Value compiled = json::Object{};
    compiled.set("modules", static_cast<std::uint64_t>(loaded->manifest.modules.size()));
    compiled.set("templates", static_cast<std::uint64_t>(loaded->manifest.templates.size()));
    for (auto key : {"conformanceModels", "declaredRuntimeAssertions", "executedRuntimeAssertions",
                     "admittedDecisionPackages"}) {
      compiled.set(key, std::uint64_t{0});
    }
    json::Value qualification = json::Object{};
    qualification.set("suites", std::uint64_t{1});
    qualification.set("cases", std::uint64_t{2});
    qualification.set("passedCases", std::uint64_t{2});
    report.set("source", root.string());
    report.set("id", loaded->manifest.id);
    report.set("version", loaded->manifest.version);
    report.set("compiled", std::move(compiled));
    report.set("qualification", std::move(qualification));
  }
  apply_receipt_patch(step, report);
  return json::write_compact(report);
}

// Declared early for create_project, which stands before the definition.
void write_new(const fs::path& path, std::string_view bytes);

// Makes the new project folder (status 1 when anything is there already) with `files`, unless
// the step says `noFolder`.
void create_project(const json::Value& step, const fs::path& dir,
                    const std::map<std::string, std::string>& files) {
  // Returns ahead of the existence test, so under "noFolder" the command prints its receipt even
  // where the folder is already taken.
  const json::Value* no_folder = step.find("noFolder");
  if (no_folder && no_folder->is_bool() && no_folder->as_bool()) return;
  std::error_code error;
  // symlink_status makes a dangling link count as occupied. create_directory then creates the last
  // level alone, so the parent has to exist.
  if (fs::symlink_status(dir, error).type() != fs::file_type::not_found ||
      !fs::create_directory(dir, error)) {
    fail("error: " + dir.string() + " already exists", 1);
  }
  for (const auto& [path, content] : files) write_new(dir / path, content);
}

// "extension new DIR --name N --version V --language L [--compiler C]": a Library project whose
// manifest declares one Luau script, and the receipt with the manifest digest computed by the
// extension library. Flag values are taken verbatim, even when they begin with "-".
std::string extension_new(const json::Value& step, const Invocation& invocation) {
  const auto name = invocation.option("--name");
  const auto version = invocation.option("--version");
  const auto language = invocation.option("--language");
  // The language is required although it goes into the receipt only; the manifest names the "luau"
  // engine whatever was asked for.
  if (invocation.words.size() < 3 || !name || !version || !language) {
    fail("error: extension new needs DIR, --name, --version and --language", 2);
  }
  constexpr std::string_view kScript = "return function(x) return x end\n";
  constexpr std::string_view kNumber = R"({"kind":"scalar","scalar":"number"})";
  // Dereferenced unchecked because the text consists of constants. Name and version are set on the
  // parsed value, not pasted into the text, so a quote in a name is escaped by the writer and
  // cannot break the JSON.
  json::Value manifest = *json::parse(
      R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"","version":"",)"
      R"("artifacts":[{"id":"script","engine":"luau","languageProfile":"vexo-luau-script-v1",)"
      R"("path":"lib/main.luau","digest":""}],"exports":[{"name":"identity","artifact":"script",)"
      R"("entrypoint":"identity","invocation":"scalar","execution":"pure","determinism":"exact",)"
      R"("signature":{"parameters":[{"name":"x","value":)" +
      std::string(kNumber) + R"(}],"result":)" + std::string(kNumber) + "}}]}");
  manifest.set("name", *name);
  manifest.set("version", *version);
  // Hashes the same constant that is written as "lib/main.luau" below. A script changed in one
  // place only would leave a manifest that does not match its file.
  manifest.find("artifacts")->as_array().front().set("digest", vexo::sha256_digest(kScript));
  const std::string text = json::write_pretty(manifest) + "\n";
  // Reads back the exact text that will be stored, before the folder is made, so a name or version
  // the library refuses leaves nothing on disk. The result also supplies the digest for the
  // receipt.
  auto parsed = vexo::extension::read_manifest_document(text);
  if (!parsed) fail("error: invalid extension name or version", 1);
  const fs::path dir(invocation.words[2]);
  create_project(step, dir,
                 {{"vexo-extension.json", text}, {"lib/main.luau", std::string(kScript)}});
  json::Value receipt = json::Object{};
  receipt.set("ok", true);
  receipt.set("name", *name);
  receipt.set("version", *version);
  receipt.set("language", *language);
  receipt.set("manifestDigest", parsed->digest());
  receipt.set("path", dir.string());
  if (auto compiler = invocation.option("--compiler")) receipt.set("compiler", *compiler);
  apply_receipt_patch(step, receipt);
  return json::write_compact(receipt);
}

// "domain-pack init DIR --id ID --label LABEL --version V": a Solution that the solution library
// loads, whose purpose carries the label, and the receipt naming it.
std::string domain_pack_init(const json::Value& step, const Invocation& invocation) {
  const auto id = invocation.option("--id");
  const auto label = invocation.option("--label");
  const auto version = invocation.option("--version");
  if (invocation.words.size() < 3 || !id || !label || !version) {
    fail("error: domain-pack init needs DIR, --id, --label and --version", 2);
  }
  // Built first because it is moved into the manifest. The solution's id serves as the purpose's
  // id too.
  json::Value purpose = json::Object{};
  purpose.set("id", *id);
  purpose.set("label", *label);
  purpose.set("description", "");
  json::Value manifest = json::Object{};
  manifest.set("schemaVersion", std::uint64_t{1});
  manifest.set("kind", "vexo.domain-pack.v1");
  manifest.set("id", *id);
  manifest.set("version", *version);
  manifest.set("purpose", std::move(purpose));
  const fs::path dir(invocation.words[2]);
  // Ends the run with status 1 when the folder is taken, so a receipt below implies a new project,
  // except under "noFolder".
  create_project(step, dir, {{"vexo-domain-pack.json", json::write_pretty(manifest) + "\n"}});
  json::Value receipt = json::Object{};
  receipt.set("ok", true);
  receipt.set("id", *id);
  receipt.set("version", *version);
  receipt.set("label", *label);
  receipt.set("path", dir.string());
  apply_receipt_patch(step, receipt);
  return json::write_compact(receipt);
}

// Changes the 26 ASCII capitals and leaves other bytes alone, so UTF-8 text stays intact and the
// locale has no influence: "Query" becomes "query", while an accented letter matches only in the
// same case.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "package search QUERY" over the step's "catalog", a search receipt that lists every release:
// that receipt with the query given and only the releases whose name or description holds it,
// whatever the case of its ASCII letters; an empty query keeps them all. nullopt without a
// catalog.
std::optional<std::string> package_search(const json::Value& step, const Invocation& invocation) {
  const json::Value* catalog = step.find("catalog");
  // With nullopt the outcome depends on the scenario: a step without a catalog lets the run go on
  // without a receipt, and no step at all makes it fail in main.
  if (!catalog || !catalog->is_object()) return std::nullopt;
  // The query is the positional word after "package search".
  const std::string query = invocation.words.size() > 2 ? invocation.words[2] : "";
  const std::string wanted = ascii_lower(query);
  // Both sides are lowered before the comparison, and a member that is missing or not a string
  // does not match.
  auto holds = [&](const json::Value& release, std::string_view key) {
    const json::Value* value = release.find(key);
    return value && value->is_string() && ascii_lower(value->as_string()).contains(wanted);
  };
  // Starts from a copy, so further members of the catalog reach the output unchanged; the query
  // and the results alone are replaced.
  json::Value receipt = *catalog;
  json::Array results;
  if (const json::Value* all = catalog->find("results"); all && all->is_array()) {
    for (const auto& release : all->as_array()) {
      if (holds(release, "name") || holds(release, "description")) results.push_back(release);
    }
  }
  receipt.set("query", query);
  receipt.set("results", std::move(results));
  return json::write_compact(receipt);
}

std::optional<std::string> built_in_receipt(const json::Value& scenario, const json::Value& step,
                                            const Invocation& invocation) {
  // Matches leading words, testing the count before the index. These commands work without a step
  // in the scenario, as they can run on arguments and files alone; search and a package add
  // without a manifest cannot.
  const auto& w = invocation.words;
  if (w.size() >= 2 && w[0] == "package" && w[1] == "search")
    return package_search(step, invocation);
  if (w.size() >= 2 && w[0] == "package" && w[1] == "add") {
    return package_add(scenario, step, invocation);
  }
  if (w.size() >= 3 && w[0] == "package" && w[1] == "workspace" && w[2] == "sync") {
    return workspace_sync(invocation);
  }
  // The three named operations are tested first; another third word is taken as the slot to
  // upgrade.
  if (w.size() >= 3 && w[0] == "package" && w[1] == "upgrade") {
    if (w[2] == "promote") return package_promote(invocation);
    if (w[2] == "rollback") return package_rollback(invocation);
    if (w[2] == "prune") return package_prune(invocation);
    return package_upgrade(invocation);
  }
  if (w.size() >= 2 && w[0] == "extension" && w[1] == "explain") {
    return extension_explain(invocation);
  }
  if (w.size() >= 2 && w[0] == "extension" && w[1] == "new") return extension_new(step, invocation);
  if (w.size() >= 2 && w[0] == "domain-pack" && w[1] == "init") {
    return domain_pack_init(step, invocation);
  }
  return std::nullopt;
}

// The step of the longest run of command words that the scenario names.
const json::Value* step_for(const json::Value& scenario, const Invocation& invocation) {
  const json::Value* commands = scenario.find("commands");
  if (!commands || !commands->is_object()) return nullptr;
  // Drops one word at a time from the end. "package upgrade promote /c" is looked up in full, then
  // as "package upgrade promote", "package upgrade" and "package", so a step for exact arguments
  // takes precedence over a general one.
  for (std::size_t n = invocation.words.size(); n > 0; --n) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key += (i ? " " : "") + invocation.words[i];
    // Points into the scenario, which has to outlive the step; main keeps it until the end.
    if (const json::Value* step = commands->find(key)) return step;
  }
  return nullptr;
}

// Hex lets a scenario send bytes that a JSON string cannot carry and cut the stream at a chosen
// place: "c3", a pause and then "a9" splits one UTF-8 letter over two writes.
void write_chunks(const json::Value& step) {
  const json::Value* chunks = step.find("chunks");
  if (!chunks || !chunks->is_array()) return;
  for (const auto& chunk : chunks->as_array()) {
    auto hex = text(chunk, "hex").value_or("");
    auto bytes = vexo::hex_decode(hex);
    const int fd =
        text(chunk, "stream").value_or("stdout") == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
    // Text that is not valid hex writes nothing, but its pause still applies.
    if (bytes) write_all(fd, vexo::as_text(*bytes));
    sleep_ms(number(chunk, "pauseMs"));
  }
}

// Prints each entry on a line of its own; an entry that is not a string, such as a progress
// record, is written as compact JSON.
void write_lines(const json::Value& step, std::string_view key, int fd) {
  const json::Value* lines = step.find(key);
  if (!lines || !lines->is_array()) return;
  for (const auto& line : lines->as_array()) {
    write_all(fd, (line.is_string() ? line.as_string() : json::write_compact(line)) + "\n");
  }
}

// Writes in blocks of 65536 bytes: 100000 becomes 65536 and then 34464. Past the capacity of a
// pipe the writes block until the caller reads. No newline is added, and 0 writes nothing.
void flood(int fd, std::uint64_t bytes) {
  const std::string block(65536, 'x');
  while (bytes > 0) {
    auto n = std::min<std::uint64_t>(bytes, block.size());
    write_all(fd, std::string_view(block).substr(0, n));
    bytes -= n;
  }
}

// Creates the missing parents, as for "lib/main.luau" in a new project. A file that is already
// there is replaced.
void write_new(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// "placeModel": a model manifest installed under "--node-state" as the real tool leaves it,
// signed with a fixed test key: the manifest, its release, the runtime integration manifest
// naming the first variant, and the install receipt that discovery checks.
void place_model(const json::Value& step, const Invocation& invocation) {
  const json::Value* manifest_value = step.find("placeModel");
  auto node_state = invocation.option("--node-state");
  // Both the step's manifest and the option are needed; otherwise this does nothing, which lets
  // main call it after each run that exits with 0.
  if (!manifest_value || !node_state) return;
  auto manifest = vexo::model::ModelManifest::deserialize(json::write_compact(*manifest_value));
  if (!manifest || manifest->variants.empty())
    fail("vexoctl stand-in: placeModel is no manifest", 2);
  std::array<std::byte, 32> seed{};
  // The same seed gives the same key pair in each run, so models placed by separate runs share one
  // publisher key.
  seed.fill(std::byte{42});
  auto key = vexo::ed25519::PrivateKey::from_seed(seed);
  // This one buffer is signed, hashed and written. Serializing again for one of the three could
  // break the match between the file and its digests.
  const auto bytes = manifest->serialize();
  auto release = vexo::model::sign_model_release(bytes, key->to_pem());
  if (!release) fail("vexoctl stand-in: " + release.error().text(), 2);
  const auto release_bytes = json::to_compact(*release);
  const auto& coordinate = manifest->coordinate;
  const auto slash = coordinate.find('/');
  const auto at = coordinate.rfind('@');
  const auto publisher = coordinate.substr(6, slash - 6);
  const auto dir = fs::path(*node_state) / "models" /
                   (publisher + "--" + coordinate.substr(slash + 1, at - slash - 1)) /
                   coordinate.substr(at + 1);
  // There is a first variant because an empty list was refused above.
  const auto& variant = manifest->variants.front().id;
  write_new(dir / vexo::model::kManifestFileName, bytes);
  write_new(dir / vexo::model::kReleaseFileName, release_bytes);
  write_new(dir / vexo::model::kAiManifestFileName,
            R"({"models":[{"metadata":{"variant":")" + variant + R"("}}]})");
  // The values follow the order of the struct's fields. The two digests are taken from the buffers
  // just written, and the key appears both as the digest of its raw bytes and as PEM text.
  const vexo::model::ModelInstallTrustReceipt receipt{
      std::string(vexo::model::kInstallTrustProtocol),
      coordinate,
      variant,
      vexo::sha256_digest(release_bytes),
      vexo::sha256_digest(bytes),
      publisher,
      vexo::sha256_digest(vexo::ByteView(key->public_key().bytes())),
      key->public_key().to_pem()};
  // Written last and outside the model's own directory, so a reader that starts from the receipt
  // finds the files it describes in place.
  write_new(fs::path(*node_state) / "models" / vexo::model::kInstallTrustDirectory /
                vexo::model::model_install_trust_file_name(coordinate),
            json::to_compact(receipt));
}

}  // namespace

// Finds the scenario and the step, sets up the process, runs the command to obtain a receipt and
// then plays the step's output, delays and ending. A receipt is held back until the end, so a
// command that fails on the way has printed none.
int main(int argc, char** argv) {
  const Invocation invocation = parse_arguments(argc, argv);
  std::optional<std::string> scenario_path = invocation.scenario_path;
  // The argument has precedence over the environment, and an empty variable counts as unset.
  if (!scenario_path) {
    if (const char* named = std::getenv("VEXOCTL_STANDIN_SCENARIO"); named && *named) {
      scenario_path = named;
    }
  }
  if (!scenario_path)
    fail(
        "vexoctl stand-in: no scenario (--scenario FILE before --json, or "
        "VEXOCTL_STANDIN_SCENARIO); see stand-ins/vexoctl.md",
        2);
  auto scenario_text = read_text(*scenario_path);
  if (!scenario_text) fail("vexoctl stand-in: cannot read the scenario " + *scenario_path, 2);
  auto scenario = json::parse(*scenario_text);
  if (!scenario || !scenario->is_object()) {
    fail("vexoctl stand-in: the scenario is not a JSON object", 2);
  }
  // Takes the place of a missing step, so the lookups below need no null test. found is kept as
  // well, because whether a step existed decides the failure further down.
  const json::Value empty = json::Object{};
  const json::Value* found = step_for(*scenario, invocation);
  const json::Value& step = found ? *found : empty;

  // Set before the fork, as an ignored signal stays ignored in the child, and before work that a
  // SIGTERM could interrupt.
  if (const json::Value* ignore = step.find("ignoreSigterm");
      ignore && ignore->is_bool() && ignore->as_bool()) {
    ::signal(SIGTERM, SIG_IGN);
  }
  start_grandchild(*scenario, step);
  record(*scenario, invocation);
  // Before the command, so that the files it reads, such as a manifest in a slot, can come from
  // the scenario.
  apply_files(step);
  // A receipt given by the step takes the place of the command and of its effects: a "package add"
  // step with "stdout" creates no slot.
  std::optional<std::string> receipt = given_receipt(step);
  if (!receipt && !invocation.words.empty() && invocation.words[0] == "publish") {
    receipt = publish_dry_run(step, invocation);
  }
  if (!receipt && is_artifact_install(invocation)) receipt = artifact_install(step, invocation);
  // "extension new" and "extension explain" are not matched here and go on to built_in_receipt.
  if (!receipt && invocation.words.size() >= 2 && invocation.words[0] == "extension" &&
      (invocation.words[1] == "validate" || invocation.words[1] == "dev")) {
    receipt = extension_development(step, invocation);
  }
  if (!receipt && invocation.words.size() >= 2 && invocation.words[0] == "domain-pack" &&
      (invocation.words[1] == "sync" || invocation.words[1] == "test")) {
    receipt = domain_pack_development(step, invocation);
  }
  if (!receipt) receipt = built_in_receipt(*scenario, step, invocation);
  // Files changed once the work is done, as a user editing the project during a run would.
  if (const json::Value* after = step.find("afterReceipt"); after && after->is_object()) {
    apply_files(*after);
  }
  // A step without a receipt is enough to go on, as it may consist of output, delays or an exit
  // status alone. The run fails when there is neither.
  if (!found && !receipt) {
    fail("vexoctl stand-in: the scenario has no step for `" + invocation.command() + "`", 2);
  }
  write_chunks(step);
  write_lines(step, "stderr", STDERR_FILENO);
  // The records stay unprinted unless the variable is exactly "1", even if the step lists some.
  if (const char* progress = std::getenv("VEXO_MODEL_INSTALL_PROGRESS");
      progress && std::string_view(progress) == "1") {
    write_lines(step, "progress", STDERR_FILENO);
  }
  // Both floods come before the receipt. A caller that leaves standard error unread stalls the run
  // here once the pipe is full and does not get the receipt.
  flood(STDERR_FILENO, number(step, "floodStderr"));
  flood(STDOUT_FILENO, number(step, "floodStdout"));
  if (receipt && !receipt->empty()) write_all(STDOUT_FILENO, *receipt + "\n");
  // Waits with the receipt already out, so a caller sees complete output from a process that is
  // still running.
  sleep_ms(number(step, "sleepMs"));
  // A step with another exit status places no model, and neither does a run that is killed during
  // the sleep.
  if (number(step, "exit") == 0) place_model(step, invocation);
  // 0 means no signal. The default action is restored first because "ignoreSigterm" may have
  // switched it off, and the raise would then have no effect.
  if (auto signal_number = number(step, "signal")) {
    ::signal(static_cast<int>(signal_number), SIG_DFL);
    ::raise(static_cast<int>(signal_number));
  }
  // The parent process sees the low eight bits, so a step has to stay within 0 to 255: 256 would
  // look like success.
  return static_cast<int>(number(step, "exit"));
}
