// Codec numbers and the FourCC table.
#include "media/codec_table.h"

namespace kavrel::media {

std::string_view sound_format_name(uint32_t number) {
  // The enum has a fixed underlying type, so casting a number with no enumerator, such as 9, is
  // well defined; it matches no case and reaches the empty result.
  switch (static_cast<SoundFormat>(number)) {
    case SoundFormat::Pcm:
      return "Pcm";
    case SoundFormat::Adpcm:
      return "Adpcm";
    case SoundFormat::Mp3:
      return "Mp3";
    case SoundFormat::PcmLe:
      return "PcmLe";
    case SoundFormat::Nelly16k:
      return "Nelly16k";
    case SoundFormat::Nelly8k:
      return "Nelly8k";
    case SoundFormat::Nelly:
      return "Nelly";
    case SoundFormat::G711A:
      return "G711A";
    case SoundFormat::G711U:
      return "G711U";
    case SoundFormat::Aac:
      return "Aac";
    case SoundFormat::Speex:
      return "Speex";
    case SoundFormat::Opus:
      return "Opus";
  }
  return {};
}

std::optional<uint32_t> codec_for_fourcc(const FourCc &fourcc, bool video) {
  std::span<const CodecDescriptor> rows = video
                                              ? std::span<const CodecDescriptor>(kVideoCodecTable)
                                              : std::span<const CodecDescriptor>(kAudioCodecTable);
  for (const CodecDescriptor &row : rows) {
    if (row.fourcc == fourcc) return row.codec;
  }
  // Also the result for "vvc1" in the video rows; fill_video then leaves the codec number as
  // preset.
  return std::nullopt;
}

bool has_composition_time(const FourCc &fourcc) {
  // The namespace must be spelled out because the parameter fourcc hides the function of the same
  // name.
  return fourcc == media::fourcc("avc1") || fourcc == media::fourcc("hvc1") ||
         fourcc == media::fourcc("vvc1");
}

}  // namespace kavrel::media
