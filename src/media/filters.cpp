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

// Down the columns first, one output row at a time, then across that one row: the vertical pass
// runs over whole rows of bytes (which the compiler vectorises) and the scalar horizontal pass only
// over output rows, with no intermediate image. An output row is made as soon as the last source row
// it reaches has come; source rows live in a ring as long as any output row still to come reaches
// them, which the ring's size (the most rows one output row reaches) guarantees, as each output row
// reaches no further back than the one before it.
struct FilterRowSampler::Plan {
  AxisPlan xs, ys;
  Image out;
  std::uint32_t src_width = 0;
  std::uint32_t pushed = 0;  // source rows so far
  std::uint32_t next = 0;    // the next output row to make
  std::vector<unsigned char> ring;
  std::vector<float> column;

  const unsigned char* row(std::uint32_t y) const {
    const std::size_t bytes = std::size_t(src_width) * 3;
    return ring.data() + std::size_t(y % ys.max_count) * bytes;
  }
};

FilterRowSampler::FilterRowSampler(Size src, Size out, ResampleFilter f) : plan_(std::make_unique<Plan>()) {
  Plan& p = *plan_;
  p.out.width = out.width;
  p.out.height = out.height;
  p.out.rgb.assign(std::size_t(out.width) * out.height * 3, 0);
  p.src_width = src.width;
  if (out.width == 0 || out.height == 0 || src.width == 0 || src.height == 0) {
    p.next = out.height;  // nothing to make
    return;
  }
  p.xs = plan_axis(src.width, out.width, f);
  p.ys = plan_axis(src.height, out.height, f);
  p.ring.resize(std::size_t(p.ys.max_count) * src.width * 3);
  p.column.resize(std::size_t(src.width) * 3);
}

FilterRowSampler::~FilterRowSampler() = default;

void FilterRowSampler::push(const unsigned char* row) {
  Plan& p = *plan_;
  if (p.next >= p.out.height) return;
  const std::uint32_t y = p.pushed++;
  const std::size_t row_floats = std::size_t(p.src_width) * 3;
  std::copy(row, row + row_floats, p.ring.data() + std::size_t(y % p.ys.max_count) * row_floats);
  while (p.next < p.out.height) {
    const Contrib& c = p.ys.taps[p.next];
    if (c.start + c.count > p.pushed) break;
    const float* w = p.ys.weights.data() + c.offset;
    std::fill(p.column.begin(), p.column.end(), 0.0f);
    for (std::uint32_t k = 0; k < c.count; ++k) {
      const unsigned char* in = p.row(c.start + k);
      const float wk = w[k];
      float* acc = p.column.data();
      for (std::size_t i = 0; i < row_floats; ++i) acc[i] += wk * static_cast<float>(in[i]);
    }
    filter_row(p.column.data(), p.xs, p.out.width, p.out.row(p.next));
    ++p.next;
  }
}

Image FilterRowSampler::take() { return std::move(plan_->out); }

Image filter_resample(const Image& src, std::uint32_t out_w, std::uint32_t out_h, ResampleFilter f) {
  FilterRowSampler sampler({src.width, src.height}, {out_w, out_h}, f);
  for (std::uint32_t y = 0; y < src.height; ++y) sampler.push(src.row(y));
  return sampler.take();
}

}  // namespace ardeno::media
