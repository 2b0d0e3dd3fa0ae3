#pragma once
// The offline mix job: renders the project the engine held when the job started into one 24-bit
// stereo WAV file, without the audio device, and delivers it to the site.

#include <cstdint>
#include <optional>

#include "engine/jobs/job_reporter.h"
#include "engine/media/media_library.h"
#include "engine/project/project_spec.h"
#include "engine/render/offline_render.h"
#include "engine/synth/sound_font.h"

namespace native_engine::jobs {

struct MixRequest {
  std::optional<project::ProjectSpec> project;  // a private copy; none when no project is stored
  synth::SharedSoundFont font;
  std::uint32_t sample_rate = 48000;
  const media::MediaLibrary& media;
  render::MixRange range;  // the ticket's "from", "to" and "tailSeconds"
};

JobEnd run_mix(JobReporter& reporter, const MixRequest& request);

}  // namespace native_engine::jobs
