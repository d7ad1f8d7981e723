// Structural checks of decoder configuration records (AAC
// AudioSpecificConfig, AVC and HEVC decoder configuration records), so that
// only plausible sequence headers are cached for late joiners. Nothing is
// decoded or kept; every check stays inside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrel::media::codec_config {

// Object type, sampling-frequency index (not 13 or 14; 15 needs its explicit
// 24-bit frequency) and channel configuration must all fit.
bool check_aac_asc(const uint8_t *bytes, size_t length);

// Version 1, at least one SPS and one PPS, every parameter-set length
// non-zero and inside the record, and a well-formed tail.
bool check_avc_config(const uint8_t *bytes, size_t length);

// The part of an AVC record after its last PPS: empty, or the chroma and
// bit-depth bytes followed by SPS extensions that fit.
bool check_avc_config_ext(const uint8_t *bytes, size_t length);

// Version 1, every announced array and NAL unit inside the record, and at
// least one SPS and one PPS among them.
bool check_hevc_config(const uint8_t *bytes, size_t length);

}  // namespace kavrel::media::codec_config
