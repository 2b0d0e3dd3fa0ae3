/*
 * Sorts a page's binary frame by kind and carries it through to the shared state: a SoundFont goes
 * to the given installer, a clip is decoded here and stored under its key.
 */
#include "engine/server/receive_file.h"

#include <fmt/format.h>

#include "base/log.h"
#include "engine/media/audio_decoder.h"
#include "engine/protocol/frames.h"

namespace native_engine::server {

void receive_file(state::Shared& shared, std::vector<std::uint8_t> message, const SoundFontUpload& soundfont,
                  std::size_t soundfont_bytes) {
  const protocol::Upload upload = protocol::read_upload(message);
  switch (upload.kind) {
    case protocol::Upload::Kind::ignored:
      return;
    case protocol::Upload::Kind::soundfont:
      // Parsing and converting a bank takes several times its size in memory.
      if (upload.payload.size() > soundfont_bytes) {
        // The shift turns bytes into whole MiB: the default limit of 201326592 bytes reads as 192.
        // A bank of exactly the limit passes.
        shared.set_sound_font({protocol::SoundFontInfo::Failed{
            fmt::format("The SoundFont is too large: at most {} MiB", soundfont_bytes >> 20)}});
        return;
      }
      // Equal sizes mean the payload is the whole message, which can then be moved on without a
      // second copy of a large bank.
      if (upload.payload.size() == message.size()) {
        soundfont(shared, std::move(message));
      } else {
        soundfont(shared, {upload.payload.begin(), upload.payload.end()});
      }
      return;
    case protocol::Upload::Kind::clip:
      break;
  }
  const auto header = protocol::read_clip_header(upload.header);
  if (!header) return;
  shared.begin_clip(header->key);
  auto decoded = media::decode({upload.payload.begin(), upload.payload.end()}, header->name);
  message = {};  // the payload is copied; the frame goes before the decoded audio grows
  if (!decoded) harmalux::log::failure("media", "{}: {}", header->name, decoded.error());
  // Reached after a failed decode too, so that a clip begun above is also finished.
  shared.finish_clip(header->key, std::move(decoded));
}

}  // namespace native_engine::server
