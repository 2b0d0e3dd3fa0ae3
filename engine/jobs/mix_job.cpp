#include "engine/jobs/mix_job.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "engine/jobs/temp_file.h"

namespace native_engine::jobs {

JobEnd run_mix(JobReporter& reporter, const MixRequest& request) {
  if (const SiteAnswer answer = reporter.progress(2.0f); answer && *answer) return JobEnd::stopped();
  if (!request.project) return JobEnd::failed(failed(reporter, "the Harmalux app has no project to mix"));
  const auto written_to_disk = [&](const std::string& problem) {
    return JobEnd::failed(failed(reporter, fmt::format("the mix could not be written to disk ({})", problem)));
  };
  // Without a private folder there is nowhere to put the mix: no use rendering it.
  const auto file = TempFile::make("mix.wav");
  if (!file) return written_to_disk(file.error());

  float last = 0.0f;
  bool stopped = false;
  auto rendered = render::render_mix(*request.project, request.media, request.font, request.sample_rate,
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

  // The mix is on disk from here: its bytes (up to 4 GB) go before the upload starts.
  const auto written = file->write(**rendered);
  std::vector<std::uint8_t>().swap(**rendered);
  if (!written) return written_to_disk(written.error());
  return deliver(reporter, file->path(), "audio/wav");
}

}  // namespace native_engine::jobs
