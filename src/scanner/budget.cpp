#include <algorithm>

#include "common/files.hpp"
#include "common/text.hpp"
#include "scanner/state_int.hpp"

namespace ardeno::scanner {

namespace fs = std::filesystem;

namespace {
// A buffer may be this much larger than twice its file and still be reused (small files).
constexpr std::uint64_t kLooseFit = std::uint64_t(1) << 20;
}  // namespace

OriginalsBudget::Lease OriginalsBudget::take(std::uint64_t bytes, std::uint64_t beside) {
  Lease lease;
  std::vector<std::string> dropped;  // freed after the lock is given back
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return out_ == 0 || out_ + bytes + beside <= limit_; });
    // The smallest pooled buffer that fits without being more than about twice the file, else a new
    // one in place of a pooled one: so there are never more buffers than files were ever read at
    // once, each near the size of a file it held, however many files the scan reads.
    // A charge without a buffer (a decode that reads its file itself) leaves the pool alone.
    auto best = pool_.end();
    for (auto it = pool_.begin(); bytes > 0 && it != pool_.end(); ++it)
      if (it->capacity() >= bytes && it->capacity() <= 2 * bytes + kLooseFit &&
          (best == pool_.end() || it->capacity() < best->capacity()))
        best = it;
    if (bytes > 0 && best == pool_.end() && !pool_.empty()) {
      best = std::max_element(pool_.begin(), pool_.end(),
                              [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
      kept_ -= best->capacity();
      dropped.push_back(std::move(*best));
      pool_.erase(best);
      best = pool_.end();
    }
    if (best != pool_.end()) {
      kept_ -= best->capacity();
      lease.buf_ = std::move(*best);
      pool_.erase(best);
    }
    lease.charge_ = std::max<std::uint64_t>(bytes, lease.buf_.capacity()) + beside;
    out_ += lease.charge_;
    // The pool gives up buffers, largest first, until what is out and what is kept fit the budget.
    std::sort(pool_.begin(), pool_.end(), [](const std::string& a, const std::string& b) {
      return a.capacity() < b.capacity();
    });
    while (!pool_.empty() && out_ + kept_ > limit_) {
      kept_ -= pool_.back().capacity();
      dropped.push_back(std::move(pool_.back()));
      pool_.pop_back();
    }
  }
  lease.owner_ = this;
  lease.buf_.reserve(bytes);
  return lease;
}

void OriginalsBudget::give_back(std::string buf, std::uint64_t charge) {
  buf.clear();
  {
    std::lock_guard lock(mu_);
    out_ -= charge;
    if (out_ + kept_ + buf.capacity() <= limit_) {
      kept_ += buf.capacity();
      pool_.push_back(std::move(buf));
    }
  }
  freed_.notify_all();
}

Result<detail::Size> budgeted_image_thumbnail(OriginalsBudget& budget, const fs::path& src, const fs::path& thumb) {
  // Worded as the thumbnail makers word a file they cannot read.
  const auto unread = [&](const std::string& cause) { return fail(format_text("decode {}", {path_text(src)}), cause); };
  if (!detail::renders_from_bytes(src)) {
    // A JPEG streams from its file; only what its decode holds whatever the scale is charged.
    const std::uint64_t beside = detail::decode_extra_bytes(src);
    std::optional<OriginalsBudget::Lease> lease;
    if (beside > 0) lease.emplace(budget.take(0, beside));
    return detail::image_thumbnail(src, thumb);
  }
  auto fd = open_regular(src);
  if (!fd) return unread(fd.error());
  // Refused from its size before the budget is asked for room to read it into.
  auto size = size_within(*fd, detail::decode_limit());
  if (!size) return unread(size.error());
  auto lease = budget.take(*size + kReadSlack, detail::decode_extra_bytes(src));
  if (auto r = read_whole(*fd, lease.buffer(), detail::decode_limit()); !r) return unread(r.error());
  return detail::image_thumbnail_from_bytes(src, lease.buffer(), thumb);
}

}  // namespace ardeno::scanner
