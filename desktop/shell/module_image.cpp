// The image module: RGBA images that pages make from pixels, from encoded bytes or from a
// file, kept as resources. Encoded images (PNG and the other formats GdkPixbuf reads) are
// decoded by GdkPixbuf where the build has it.

#include <fmt/format.h>

#include "shell/modules.hpp"
#include "vexo/foundation/files.hpp"

#ifdef VEXO_SHELL_HAS_PIXBUF
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif

namespace vexo::shell {

// Encoded input and decoded pixels are both bounded: a small file may claim a huge size.
inline constexpr std::size_t kMaxEncodedImageBytes = 16 * 1024 * 1024;
// This bounds the pixel count, not the sides: 8192x2048 is 16,777,216 pixels and just passes. At 4
// bytes a pixel the largest image kept takes 64 MiB.
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;

namespace image_args {

// The record only checks that the three fields are there. That `rgba` holds width * height * 4
// bytes is checked by the `new` command.
struct New {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct FromBytes {
  std::vector<std::uint8_t> bytes;
};
struct FromPath {
  std::string path;
};

}  // namespace image_args
}  // namespace vexo::shell

namespace vexo::json {

template <>
struct Record<shell::image_args::New> {
  using T = shell::image_args::New;
  static constexpr std::string_view expectation = "struct NewImage";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(
      required("rgba", &T::rgba), required("width", &T::width), required("height", &T::height));
};
template <>
struct Record<shell::image_args::FromBytes> {
  using T = shell::image_args::FromBytes;
  static constexpr std::string_view expectation = "struct ImageBytes";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("bytes", &T::bytes));
};
template <>
struct Record<shell::image_args::FromPath> {
  using T = shell::image_args::FromPath;
  static constexpr std::string_view expectation = "struct ImagePath";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("path", &T::path));
};

}  // namespace vexo::json

namespace vexo::shell {

std::string too_large_image() {
  return fmt::format("the image is larger than {} pixels", kMaxImagePixels);
}

#ifdef VEXO_SHELL_HAS_PIXBUF

// The whole input goes to the loader in one write, and the result is tightly packed RGBA, 4 bytes
// a pixel with no padding between rows.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxEncodedImageBytes) {
    return std::unexpected(
        fmt::format("the encoded image is larger than {} bytes", kMaxEncodedImageBytes));
  }
  auto* loader = gdk_pixbuf_loader_new();
  // The signal handler gets this flag's address, so it must stay alive until the loader is closed.
  bool oversize = false;
  // Told the size before any pixel is allocated: an oversize image is decoded at 1x1 instead.
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* self, gint width, gint height, bool* flag) {
                     // The sign is tested before the casts, since a negative side would turn into
                     // a huge unsigned one. The product is taken in 64 bits: 5000x4000 is
                     // 20,000,000, above the limit, and sets the flag.
                     if (width <= 0 || height <= 0 ||
                         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
                             kMaxImagePixels) {
                       *flag = true;
                       gdk_pixbuf_loader_set_size(self, 1, 1);
                     }
                   }),
                   &oversize);
  GError* error = nullptr;
  bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // A loader must be closed before its last reference goes, even after a failed write. The error
  // is passed only when the write succeeded, because GLib wants an empty GError to fill and a
  // failed write has already set it.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  // Frees what the early exits hold. `text` must be a finished string by then, because the error's
  // message goes away with the error.
  auto fail = [&](std::string text) {
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(std::move(text));
  };
  if (!written || !closed) {
    return fail(fmt::format("the bytes are not an image: {}", error ? error->message : "unknown"));
  }
  // Tested before the pixbuf is used, since an oversize image also loads without an error, only at
  // 1x1.
  if (oversize) return fail(too_large_image());
  // The loader owns this pixbuf, so it is not released here and is valid only while the loader is.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return fail(std::string("the image has no 8-bit pixels"));
  }
  // Gives a new pixbuf with four channels, whatever the source had, which is released separately
  // below. With FALSE the three colour arguments are not used and no colour is made transparent.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // A row of pixels can be shorter than the stride, so rows are copied one at a time. At width 3 a
  // row is 12 bytes; with a stride of 16 the last 4 bytes of each row are left out.
  std::size_t row = std::size_t{image.width} * 4;
  image.rgba.reserve(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + row);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return image;
}

#else

// The commands stay registered without GdkPixbuf: `from_bytes` and `from_path` end in this error,
// while `new`, `rgba` and `size` work as usual.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t>) {
  return std::unexpected(std::string("image decoding is not available in this build"));
}

#endif

namespace {

using namespace image_args;

// The shared end of the three creating commands: a failed image becomes the error reply, a good
// one is stored under the calling webview's label and answered with its resource id.
std::optional<ModuleReply> add_image(ModuleCall& call, std::expected<Image, std::string> image) {
  if (!image) return std::unexpected(image.error());
  auto rid = ModuleState::of(call.app)->add(call.call.webview_label, std::move(*image));
  if (!rid) return std::unexpected(rid.error());
  return json::Value(*rid);
}

// Resource ids are shared with menus, so an id that exists may still hold something else, which is
// an error here.
std::expected<Image, std::string> image_of(ModuleCall& call) {
  auto args = module_args<RidArgs>(call);
  if (!args) return std::unexpected(args.error());
  auto resource = ModuleState::of(call.app)->get(args->rid);
  if (!resource) return std::unexpected(resource.error());
  if (auto* image = std::get_if<Image>(&*resource)) return std::move(*image);
  return std::unexpected(fmt::format("resource {} is not an image", args->rid));
}

constexpr std::array<ModuleCommand, 5> kImageCommands{{
    {"from_bytes", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<FromBytes>(call);
       if (!args) return std::unexpected(args.error());
       return add_image(call, decode_image(args->bytes));
     }},
    {"from_path", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<FromPath>(call);
       if (!args) return std::unexpected(args.error());
       auto bytes = files::read_bounded(args->path, kMaxEncodedImageBytes);
       if (!bytes) {
         return std::unexpected(
             fmt::format("cannot read the image `{}`: {}", args->path, bytes.error().message));
       }
       // The view only borrows from `bytes`, which has to live until the decoding is done.
       auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
       return add_image(call, decode_image(view));
     }},
    {"new", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<New>(call);
       if (!args) return std::unexpected(args.error());
       // Widened before multiplying: 65536x65536 would wrap to 0 in 32 bits and be reported as
       // empty, but here it is found too large.
       auto pixels = std::uint64_t{args->width} * args->height;
       if (pixels == 0) return std::unexpected(std::string("an image has at least one pixel"));
       // This has to come before `pixels * 4`, which could overflow for the largest sides. A 2x3
       // image then needs exactly 24 bytes.
       if (pixels > kMaxImagePixels) return std::unexpected(too_large_image());
       if (args->rgba.size() != pixels * 4) {
         return std::unexpected(
             fmt::format("the RGBA bytes ({}) do not match a {}x{} image ({} bytes)",
                         args->rgba.size(), args->width, args->height, pixels * 4));
       }
       return add_image(call, Image{args->width, args->height, std::move(args->rgba)});
     }},
    {"rgba", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto image = image_of(call);
       if (!image) return std::unexpected(image.error());
       // The bytes carry no dimensions; a page gets those from `size`.
       return json::to_value(image->rgba);
     }},
    {"size", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto image = image_of(call);
       if (!image) return std::unexpected(image.error());
       return json::Value(json::Object{{"height", json::Value(image->height)},
                                       {"width", json::Value(image->width)}});
     }},
}};

}  // namespace

std::span<const ModuleCommand> image_commands() {
  return kImageCommands;
}

}  // namespace vexo::shell
