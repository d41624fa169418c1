// A stand-in for the release-hosting service: serves the updater's release record at
// "/desktop/latest.json" and the artifact it names, signed with the key the caller generated,
// over HTTPS on loopback. A fault, chosen by the caller, spoils one part of the answer.
//
//   vexo-release-server --cert FILE --cert-key FILE --artifact FILE --signing-key FILE
//                       --key-id HEX --version VERSION [--platform NAME] [--fault NAME]
//
// Faults: "bad-signature" (a valid signature over other bytes), "other-key" (signed by another
// key claiming the same id), "truncated" (the artifact stops halfway through its declared
// length), "oversize" (the artifact streams on, without a declared length, far past any cap),
// "redirect" (the record answers 302), "artifact-redirect" (the artifact answers 302),
// "not-json" (the record is an HTML page). An older version is simply --version.
//
// Prints the server's origin ("https://127.0.0.1:PORT") on a line of its own once it listens,
// then serves until it is stopped by a signal.

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "vexo/foundation/json.hpp"
#include "vexo/test_support/minisign.hpp"

namespace {

constexpr std::string_view kRecordPath = "/desktop/latest.json";
constexpr std::string_view kMovedRecordPath = "/desktop/moved.json";
constexpr std::string_view kArtifactPath = "/desktop/vexo-desktop.tar.gz";
constexpr std::string_view kMovedArtifactPath = "/desktop/moved.tar.gz";
constexpr std::size_t kOversizeChunkBytes = 1 << 20;
constexpr std::size_t kOversizeChunks = 256;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "vexo-release-server: cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> parse_arguments(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--platform", "linux-x86_64"}, {"--fault", ""}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required :
       {"--cert", "--cert-key", "--artifact", "--signing-key", "--key-id", "--version"}) {
    if (!args.contains(required)) {
      std::cerr << "vexo-release-server: missing " << required << "\n";
      std::exit(2);
    }
  }
  return args;
}

std::string signature_for(const std::map<std::string, std::string>& args,
                          const std::string& artifact) {
  auto key = vexo::test_support::MinisignKey::from_pem(read_file(args.at("--signing-key")),
                                                       args.at("--key-id"));
  const auto& fault = args.at("--fault");
  if (fault == "bad-signature") return key.sign_base64(artifact + "tampered");
  if (fault == "other-key") return key.impostor().sign_base64(artifact);
  return key.sign_base64(artifact);
}

std::string release_record(const std::map<std::string, std::string>& args,
                           const std::string& origin, const std::string& signature) {
  const bool moved = args.at("--fault") == "artifact-redirect";
  vexo::json::Value artifact;
  artifact.set("url", origin + std::string(moved ? kMovedArtifactPath : kArtifactPath));
  artifact.set("signature", signature);
  vexo::json::Value platforms;
  platforms.set(args.at("--platform"), std::move(artifact));
  vexo::json::Value record;
  record.set("version", args.at("--version"));
  record.set("notes", "Stand-in release " + args.at("--version"));
  record.set("date", "2026-12-01T00:00:00Z");
  record.set("platforms", std::move(platforms));
  return vexo::json::write_compact(record);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_arguments(argc, argv);
  const auto artifact = read_file(args.at("--artifact"));
  const auto signature = signature_for(args, artifact);
  const auto& fault = args.at("--fault");

  httplib::SSLServer server(args.at("--cert").c_str(), args.at("--cert-key").c_str());
  if (!server.is_valid()) {
    std::cerr << "vexo-release-server: the certificate cannot be used\n";
    return 2;
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "vexo-release-server: cannot listen on loopback\n";
    return 2;
  }
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  const std::string record = release_record(args, origin, signature);

  auto serve_record = [&](const httplib::Request&, httplib::Response& response) {
    if (fault == "not-json") {
      response.set_content("<!doctype html><title>Releases</title>", "text/html");
      return;
    }
    response.set_content(record, "application/json");
  };
  server.Get(std::string(kRecordPath),
             [&](const httplib::Request& request, httplib::Response& response) {
               if (fault == "redirect") {
                 response.set_redirect(origin + std::string(kMovedRecordPath), 302);
                 return;
               }
               serve_record(request, response);
             });
  server.Get(std::string(kMovedRecordPath), serve_record);
  server.Get(std::string(kMovedArtifactPath),
             [&](const httplib::Request&, httplib::Response& response) {
               response.set_redirect(origin + std::string(kArtifactPath), 302);
             });
  server.Get(std::string(kArtifactPath), [&](const httplib::Request&, httplib::Response& response) {
    if (fault == "truncated") {
      response.set_content_provider(artifact.size(), "application/gzip",
                                    [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      const std::size_t half = artifact.size() / 2;
                                      if (offset >= half)
                                        return false;  // the connection drops mid-body
                                      sink.write(artifact.data() + offset, half - offset);
                                      return true;
                                    });
      return;
    }
    if (fault == "oversize") {
      auto chunk = std::make_shared<std::string>(kOversizeChunkBytes, '\0');
      response.set_chunked_content_provider(
          "application/gzip",
          [chunk, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (sent++ == kOversizeChunks) {
              sink.done();
              return true;
            }
            return sink.write(chunk->data(), chunk->size());
          });
      return;
    }
    response.set_content(artifact, "application/gzip");
  });

  std::cout << origin << std::endl;
  server.listen_after_bind();
  return 0;
}
