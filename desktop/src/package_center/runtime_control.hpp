#pragma once

// One JSON call to the runtime host over loopback HTTP, with the address and RPC token attached
// to the Package Center state at setup.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sidecars/runtime_host_client.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;
struct RuntimeControl;

inline constexpr std::string_view kRuntimeNotInitializedText =
    "native runtime sidecar is not initialized";

// A hung or flooding runtime host must not hold the activation's turn for ever. The connect limit
// is the HTTP client's default, which these calls have always had.
inline constexpr RuntimeHostLimits kRuntimeRpcLimits{.connect_timeout = std::chrono::seconds{10},
                                                     .deadline = std::chrono::seconds{30},
                                                     .max_reply_bytes = 16 * 1024 * 1024};

// The call itself, blocking: POST {"args":...} to /internal/runtime/rpc/<method>.
std::expected<json::Value, std::string> runtime_rpc_blocking(const RuntimeControl& control,
                                                             std::string_view method,
                                                             const json::Value& args,
                                                             const RuntimeHostLimits& limits);

// The call on the blocking pool, with the control copied from the state first.
asio::awaitable<std::expected<json::Value, std::string>> runtime_rpc(
    PackageCenterState& state, asio::any_io_executor pool, std::string method, json::Value args,
    RuntimeHostLimits limits = kRuntimeRpcLimits);

}  // namespace vexo::desktop::package_center
