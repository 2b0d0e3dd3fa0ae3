/*
 * Thins out progress reports before they reach the site: small steps are dropped, while notes pass
 * straight through.
 */
#include "engine/jobs/separate_pacer.h"

namespace native_engine::jobs {

Pacer::Pacer(JobReporter& reporter, float last, std::chrono::milliseconds keep_alive)
    : reporter_(reporter), last_(last), last_time_(std::chrono::steady_clock::now()), keep_alive_(keep_alive) {}

void Pacer::report(std::optional<std::string_view> text, float percent) {
  if (text) reporter_.note(*text);
  const auto now = std::chrono::steady_clock::now();
  // A fall is reported only as a sign of life.
  if (percent - last_ < 1.0f && now - last_time_ < keep_alive_) return;
  // Dropped steps leave both baselines alone, so they add up: after 40, 40.6 is held back and 41
  // goes out.
  last_ = percent;
  last_time_ = now;
  if (const SiteAnswer answer = reporter_.progress(percent); answer && *answer) site_ended_ = true;
}

}  // namespace native_engine::jobs
