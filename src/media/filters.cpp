// The separable resamplers of the site images: triangle (bilinear) and Lanczos-3. When shrinking,
// each filter is stretched by the reduction factor so every source pixel contributes and a large
// reduction does not alias; when enlarging it keeps its own width.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "media/image.hpp"

namespace ardeno::media {

namespace {

struct Contrib {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::uint32_t offset = 0;  // into the weight table
};

struct AxisPlan {
  std::vector<Contrib> taps;
  std::vector<float> weights;
  std::uint32_t max_count = 0;
};

double filter_support(ResampleFilter f) { return f == ResampleFilter::Lanczos3 ? 3.0 : 1.0; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double filter_value(ResampleFilter f, double x) {
  x = std::fabs(x);
  if (f == ResampleFilter::Lanczos3) return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  return x < 1.0 ? 1.0 - x : 0.0;
}

AxisPlan plan_axis(std::uint32_t src, std::uint32_t dst, ResampleFilter f) {
  AxisPlan plan;
  plan.taps.resize(dst);
  const double scale = double(dst) / double(src);
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = filter_support(f) * stretch;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres line up: output i sits at source position (i + 0.5) / scale - 0.5.
    const double center = (double(i) + 0.5) / scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 1.0)));
    const auto hi = std::min<std::int64_t>(std::int64_t(src) - 1, static_cast<std::int64_t>(std::ceil(center + support - 1.0)));
    Contrib& c = plan.taps[i];
    c.offset = static_cast<std::uint32_t>(plan.weights.size());
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t s = lo; s <= hi; ++s) {
      const double v = filter_value(f, (double(s) - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0.0) {
      // Degenerate (a one-pixel source): take the nearest pixel.
      const auto nearest = std::clamp<std::int64_t>(std::llround(center), 0, std::int64_t(src) - 1);
      c.start = static_cast<std::uint32_t>(nearest);
      c.count = 1;
      plan.weights.push_back(1.0f);
    } else {
      c.start = static_cast<std::uint32_t>(lo);
      c.count = static_cast<std::uint32_t>(w.size());
      for (double v : w) plan.weights.push_back(static_cast<float>(v / sum));
    }
    plan.max_count = std::max(plan.max_count, c.count);
  }
  return plan;
}

// One output row from one row of column sums (floats, three per pixel).
void filter_row(const float* in, const AxisPlan& xs, std::uint32_t out_w, unsigned char* out) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const Contrib& c = xs.taps[x];
    const float* w = xs.weights.data() + c.offset;
    const float* p = in + std::size_t(c.start) * 3;
    float r = 0, g = 0, b = 0;
    for (std::uint32_t k = 0; k < c.count; ++k, p += 3) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
    }
    out[x * 3 + 0] = static_cast<unsigned char>(std::clamp(r + 0.5f, 0.0f, 255.0f));
    out[x * 3 + 1] = static_cast<unsigned char>(std::clamp(g + 0.5f, 0.0f, 255.0f));
    out[x * 3 + 2] = static_cast<unsigned char>(std::clamp(b + 0.5f, 0.0f, 255.0f));
  }
}

}  // namespace

Image filter_resample(const Image& src, std::uint32_t out_w, std::uint32_t out_h, ResampleFilter f) {
  Image out;
  out.width = out_w;
  out.height = out_h;
  out.rgb.assign(std::size_t(out_w) * out_h * 3, 0);
  if (out_w == 0 || out_h == 0 || src.width == 0 || src.height == 0) return out;
  const AxisPlan xs = plan_axis(src.width, out_w, f);
  const AxisPlan ys = plan_axis(src.height, out_h, f);

  // Down the columns first, one output row at a time, then across that one row: the vertical pass
  // runs over whole rows of bytes (which the compiler vectorises) and the scalar horizontal pass only
  // over output rows, with no intermediate image.
  const std::size_t row_floats = std::size_t(src.width) * 3;
  std::vector<float> column(row_floats);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const Contrib& c = ys.taps[y];
    const float* w = ys.weights.data() + c.offset;
    std::fill(column.begin(), column.end(), 0.0f);
    for (std::uint32_t k = 0; k < c.count; ++k) {
      const unsigned char* in = src.row(c.start + k);
      const float wk = w[k];
      float* acc = column.data();
      for (std::size_t i = 0; i < row_floats; ++i) acc[i] += wk * static_cast<float>(in[i]);
    }
    filter_row(column.data(), xs, out_w, out.row(y));
  }
  return out;
}

}  // namespace ardeno::media
