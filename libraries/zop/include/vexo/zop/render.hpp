#pragma once

// What kind of value one rendered output is: a scalar, a dense vector of one of four element
// types with its length, or an RGBA texture with its width and height. The runtime reports it
// with every display frame lease and the desktop hands it on unchanged; nothing here computes a
// size from it.
//
// JSON: {"kind": tag, ...fields}, the tag anywhere among the members and other members ignored;
// also the array form [tag, ...fields]. Written compact, "kind" first:
// {"kind":"texture_rgba8","width":640,"height":480}.

#include <cstdint>
#include <string_view>
#include <variant>

#include "vexo/foundation/json.hpp"

namespace vexo::zop {

struct RenderOutputShape {
  struct Scalar {
    bool operator==(const Scalar&) const = default;
  };
  struct DenseF32 {
    std::uint32_t length = 0;
    bool operator==(const DenseF32&) const = default;
  };
  struct DenseF64 {
    std::uint32_t length = 0;
    bool operator==(const DenseF64&) const = default;
  };
  struct DenseComplexF32 {
    std::uint32_t length = 0;
    bool operator==(const DenseComplexF32&) const = default;
  };
  struct DenseU8 {
    std::uint32_t length = 0;
    bool operator==(const DenseU8&) const = default;
  };
  struct TextureRgba8 {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const TextureRgba8&) const = default;
  };
  // In the kinds' fixed order, which is also the order of the unknown-kind message.
  using Kind = std::variant<Scalar, DenseF32, DenseF64, DenseComplexF32, DenseU8, TextureRgba8>;

  Kind kind = Scalar{};
  bool operator==(const RenderOutputShape&) const = default;
};

}  // namespace vexo::zop

namespace vexo::json {

namespace zop_detail {
// One dense kind: a tag and its required length; keys of other kinds are ignored.
template <class Dense, const std::string_view& kTag, const std::string_view& kExpectation>
struct DenseRecord {
  static constexpr std::string_view expectation = kExpectation;
  static constexpr std::string_view tag_value = kTag;
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("length", &Dense::length));
};
inline constexpr std::string_view kDenseF32 = "dense_f32";
inline constexpr std::string_view kDenseF64 = "dense_f64";
inline constexpr std::string_view kDenseComplexF32 = "dense_complex_f32";
inline constexpr std::string_view kDenseU8 = "dense_u8";
inline constexpr std::string_view kDenseF32Expectation =
    "struct variant RenderOutputShape::DenseF32";
inline constexpr std::string_view kDenseF64Expectation =
    "struct variant RenderOutputShape::DenseF64";
inline constexpr std::string_view kDenseComplexF32Expectation =
    "struct variant RenderOutputShape::DenseComplexF32";
inline constexpr std::string_view kDenseU8Expectation = "struct variant RenderOutputShape::DenseU8";
}  // namespace zop_detail

template <>
struct Record<zop::RenderOutputShape::Scalar> {
  static constexpr std::string_view expectation = "unit variant RenderOutputShape::Scalar";
  static constexpr std::string_view tag_value = "scalar";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields();
};
template <>
struct Record<zop::RenderOutputShape::DenseF32>
    : zop_detail::DenseRecord<zop::RenderOutputShape::DenseF32, zop_detail::kDenseF32,
                              zop_detail::kDenseF32Expectation> {};
template <>
struct Record<zop::RenderOutputShape::DenseF64>
    : zop_detail::DenseRecord<zop::RenderOutputShape::DenseF64, zop_detail::kDenseF64,
                              zop_detail::kDenseF64Expectation> {};
template <>
struct Record<zop::RenderOutputShape::DenseComplexF32>
    : zop_detail::DenseRecord<zop::RenderOutputShape::DenseComplexF32, zop_detail::kDenseComplexF32,
                              zop_detail::kDenseComplexF32Expectation> {};
template <>
struct Record<zop::RenderOutputShape::DenseU8>
    : zop_detail::DenseRecord<zop::RenderOutputShape::DenseU8, zop_detail::kDenseU8,
                              zop_detail::kDenseU8Expectation> {};
template <>
struct Record<zop::RenderOutputShape::TextureRgba8> {
  using R = zop::RenderOutputShape::TextureRgba8;
  static constexpr std::string_view expectation = "struct variant RenderOutputShape::TextureRgba8";
  static constexpr std::string_view tag_value = "texture_rgba8";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("width", &R::width), required("height", &R::height));
};

template <>
struct Tagged<zop::RenderOutputShape::Kind> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expectation = "internally tagged enum RenderOutputShape";
};

template <>
struct Codec<zop::RenderOutputShape> {
  using Kind = zop::RenderOutputShape::Kind;
  static Result<zop::RenderOutputShape> read(Reader& r) {
    auto kind = Codec<Kind>::read(r);
    if (!kind) return std::unexpected(std::move(kind.error()));
    return zop::RenderOutputShape{std::move(*kind)};
  }
  static void write(Writer& w, const zop::RenderOutputShape& shape) {
    Codec<Kind>::write(w, shape.kind);
  }
  static Value to_value(const zop::RenderOutputShape& shape) {
    return Codec<Kind>::to_value(shape.kind);
  }
};

}  // namespace vexo::json
