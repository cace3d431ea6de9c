// Images made in memory for the media tests: smooth gradients as JPEG, PNGs of any layout, WebP.
#pragma once

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/image.hpp"

namespace ardeno::testing {

// A smooth picture (gradients plus a slow wave) whose colours tell its corners apart.
inline media::Image gradient_image(std::uint32_t w, std::uint32_t h) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = img.row(y) + x * 3;
      p[0] = static_cast<unsigned char>(255.0 * x / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<unsigned char>(255.0 * y / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<unsigned char>(127.5 + 127.0 * std::sin(6.28318 * (x + y) / double(w + h)));
    }
  return img;
}

inline media::Image solid_image(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g, unsigned char b) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < img.rgb.size(); i += 3) {
    img.rgb[i] = r;
    img.rgb[i + 1] = g;
    img.rgb[i + 2] = b;
  }
  return img;
}

inline std::string jpeg_of(const media::Image& img, int quality = 95) {
  auto j = media::encode_jpeg(img, quality);
  if (!j) throw std::runtime_error(j.error());
  return *j;
}

// A camera-like picture as RGB bytes: a ramp across the width with grain on every sample, so it
// compresses about as a sensor's picture does. The grain is drawn from `rng`.
inline std::vector<unsigned char> grainy_rgb(std::uint32_t w, std::uint32_t h, std::minstd_rand& rng) {
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i / 3 % w) / 16 + rng() % 24);
  return rgb;
}

// A progressive JPEG of RGB bytes, at the given chroma subsampling (TJSAMP_*) and quality.
inline std::string progressive_jpeg_of(const std::vector<unsigned char>& rgb, std::uint32_t w, std::uint32_t h,
                                       int subsampling, int quality) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(t, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &out, &size,
                             subsampling, quality, TJFLAG_PROGRESSIVE);
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  const std::string error = rc == 0 ? std::string() : tjGetErrorStr2(t);
  tjFree(out);
  tjDestroy(t);
  if (rc != 0) throw std::runtime_error(error);
  return jpeg;
}

// RGBA PNG: rgba holds width * height * 4 bytes.
inline std::string png_rgba(std::uint32_t w, std::uint32_t h, const std::vector<unsigned char>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("png write failed");
  out.resize(size);
  return out;
}

inline std::string png_rgb(const media::Image& img) {
  std::vector<unsigned char> rgba;
  rgba.reserve(img.rgb.size() / 3 * 4);
  for (std::size_t i = 0; i < img.rgb.size(); i += 3) {
    rgba.insert(rgba.end(), {img.rgb[i], img.rgb[i + 1], img.rgb[i + 2], 255});
  }
  return png_rgba(img.width, img.height, rgba);
}

// libpng's writer, its bytes appended to out.
inline png_structp png_writer_into(std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  return png;
}

// A PNG through libpng's writer, interlaced (Adam7) or not: `samples` are the rows as stored
// (big-endian when 16-bit), `palette` the colours of a palette picture; zlib's fastest level, as
// the large ones of the memory tests are made at every run.
inline std::string png_written(std::uint32_t width, std::uint32_t height, int depth, int color, bool interlaced,
                        const std::vector<unsigned char>& samples, const std::vector<png_color>& palette = {}) {
  std::string out;
  png_structp png = png_writer_into(out);
  png_infop info = png_create_info_struct(png);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, depth, color, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  const std::size_t stride = samples.size() / height;
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(samples.data() + y * stride);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string png_written(const media::Image& img, bool interlaced) {
  return png_written(img.width, img.height, 8, PNG_COLOR_TYPE_RGB, interlaced, img.rgb);
}

// A 16-bit RGB PNG of RGB bytes: each byte the high half of its sample, the low half drawn from `rng`.
inline std::string png16_of(const std::vector<unsigned char>& rgb, std::uint32_t w, std::uint32_t h,
                            std::minstd_rand& rng) {
  std::vector<unsigned char> samples(rgb.size() * 2);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    samples[2 * i] = rgb[i];
    samples[2 * i + 1] = static_cast<unsigned char>(rng());
  }
  return png_written(w, h, 16, PNG_COLOR_TYPE_RGB, false, samples);
}

inline std::string webp_lossless_rgba(std::uint32_t w, std::uint32_t h, const std::vector<unsigned char>& rgba) {
  // WebP keeps the colour of fully transparent pixels only when asked to, through the advanced API.
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  WebPPictureImportRGBA(&pic, rgba.data(), static_cast<int>(w) * 4);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) throw std::runtime_error("webp write failed");
  return out;
}

inline std::span<const unsigned char> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Mean and largest absolute difference of two images of one size.
struct Diff {
  double mean = 0;
  int max = 0;
};
inline Diff compare(const media::Image& a, const media::Image& b) {
  Diff d;
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return {1e9, 255};
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const int v = std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    sum += v;
    d.max = std::max(d.max, v);
  }
  d.mean = sum / double(a.rgb.size());
  return d;
}

}  // namespace ardeno::testing
