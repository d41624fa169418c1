/*
 * Serves byte strings from a map keyed by digest, handing out a reader that copies them piece by
 * piece into the caller's buffer. Readers only view the stored strings, so an entry must stay in
 * place and unchanged while one is in use; adding other entries does not disturb it.
 */
#pragma once

// Publication objects held in memory, by digest: the registry client's object source when a
// benchmark measures a submission without any file access.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vexo/registry_client/object_source.hpp"

namespace vexo::bench {

class MemorySource final : public registry_client::PublicationObjectSource {
 public:
  // The transparent comparator lets open() search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> objects;

  std::expected<std::unique_ptr<registry_client::ObjectReader>, registry_client::SourceError> open(
      std::string_view digest, std::uint64_t) override {
    auto found = objects.find(digest);
    if (found == objects.end()) {
      return std::unexpected(registry_client::SourceError{false, "missing"});
    }
    return std::make_unique<Reader>(found->second);
  }

 private:
  class Reader final : public registry_client::ObjectReader {
   public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    std::expected<std::size_t, registry_client::SourceError> read(std::span<char> buffer) override {
      // At the end n is 0, so further reads return 0 and leave the buffer alone.
      const auto n = std::min(buffer.size(), rest_.size());
      std::copy_n(rest_.data(), n, buffer.data());
      rest_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view rest_;
  };
};

}  // namespace vexo::bench
