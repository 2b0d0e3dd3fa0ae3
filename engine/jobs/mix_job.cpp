#include "engine/jobs/mix_job.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/jobs/temp_file.h"

namespace native_engine::jobs {

JobEnd run_mix(JobReporter& reporter, const MixRequest& request) {
  if (const SiteAnswer answer = reporter.progress(2.0f); answer && *answer) return JobEnd::stopped();
  if (!request.project) return JobEnd::failed(failed(reporter, "the Harmalux app has no project to mix"));

  float last = 0.0f;
  bool stopped = false;
  const auto rendered = render::render_mix(*request.project, request.media, request.font, request.sample_rate,
                                           request.range, [&](float fraction) {
                                             const float p = std::clamp(fraction * 100.0f, 0.0f, 100.0f);
                                             if (p - last >= 5.0f) {
                                               last = p;
                                               if (const SiteAnswer answer = reporter.progress(p); answer && *answer) {
                                                 stopped = true;
                                               }
                                             }
                                             return !stopped;
                                           });
  // A mix longer than a WAV file or this computer's memory can hold is refused with its reason.
  if (!rendered) return JobEnd::failed(failed(reporter, rendered.error()));
  if (!*rendered) return JobEnd::stopped();

  const TempFile file("mix.wav");
  if (auto written = file.write(**rendered); !written) {
    return JobEnd::failed(failed(reporter, fmt::format("the mix could not be written to disk ({})", written.error())));
  }
  return deliver(reporter, file.path(), "audio/wav");
}

}  // namespace native_engine::jobs
