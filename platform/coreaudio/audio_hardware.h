// The audio hardware layer's property reads that the call-input helper makes, answered on Linux from
// ALSA's view of the sound cards under /proc/asound (PELLORA_ASOUND_ROOT names another root; tests point
// it at a small fake tree).
//
// Objects:
// - the system object (kAudioObjectSystemObject) lists the devices ('dev#') and the process objects
//   ('prs#');
// - every ALSA PCM stream directory is a device: cardC/pcmDc is an input device, cardC/pcmDp an output
//   device. A device is running somewhere ('gone') when one of its substreams' status says
//   "state: RUNNING". Its input stream configuration ('slay', input scope) holds one buffer per capture
//   substream, with the channels of the substream's current hardware parameters, or 1 while the
//   substream is not configured; an output device's input configuration is empty (size 0);
// - every process that owns an open substream ("owner_pid" of its status) is a process object, in the
//   order the cards, streams and substreams are found, followed by the calling process when it owns
//   none (the platform lists every client of the audio layer, the asker included, so the list is never
//   empty). A process runs input ('piri') or output ('piro') while it owns a running capture or playback
//   substream, and 'ppid' is its PID. When some open substream has no known owner (older kernels print
//   no owner_pid; a process in another PID namespace shows as 0; the named process has ended, having
//   handed its descriptor on), the per-process properties cannot be told and every read of them fails,
//   the process list included. A process object whose process has ended names no object.
//
// Device properties are read afresh from the tree on every call. The process list and the process
// properties are answered from one look at the tree, taken when a question comes that the latest look
// has already answered: a probe that reads the list and then each process's properties reads the tree
// once, and asking anything a second time sees the tree as it is then. A missing root means a system
// without sound cards: no devices, and only the calling process. Any failure to read the tree other
// than a part of it not existing fails the read; so does a FIFO or device where a file should be, which
// is never read. Every read uses element 0 and no qualifier; anything else fails. A status other than
// kAudioHardwareNoError means the read failed and nothing was written.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t OSStatus;
typedef uint32_t AudioObjectID;
typedef uint32_t AudioObjectPropertySelector;
typedef uint32_t AudioObjectPropertyScope;
typedef uint32_t AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// One stream's buffer description inside a stream configuration. The stand-in never hands out sample
// data: mByteSize is 0 and mBytes null.
struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mByteSize;
  void* mBytes;
};

// A count followed by that many buffer descriptions. The property's size is
// offsetof(AudioBufferList, mBufferDescriptions) + mBufferCount * sizeof(AudioBuffer); mBufferDescriptions
// is declared with one element but holds as many as the count says.
struct AudioBufferList {
  uint32_t mBufferCount;
  AudioBuffer mBufferDescriptions[1];
};

#define PELLORA_AUDIO_FOUR_CC(a, b, c, d) \
  ((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d)))

enum : AudioObjectID { kAudioObjectSystemObject = 1 };

enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };

enum : AudioObjectPropertyScope {
  kAudioObjectPropertyScopeGlobal = PELLORA_AUDIO_FOUR_CC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = PELLORA_AUDIO_FOUR_CC('i', 'n', 'p', 't'),
};

enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyDevices = PELLORA_AUDIO_FOUR_CC('d', 'e', 'v', '#'),
  kAudioHardwarePropertyProcessObjectList = PELLORA_AUDIO_FOUR_CC('p', 'r', 's', '#'),
  kAudioDevicePropertyStreamConfiguration = PELLORA_AUDIO_FOUR_CC('s', 'l', 'a', 'y'),
  kAudioDevicePropertyDeviceIsRunningSomewhere = PELLORA_AUDIO_FOUR_CC('g', 'o', 'n', 'e'),
  kAudioProcessPropertyIsRunningInput = PELLORA_AUDIO_FOUR_CC('p', 'i', 'r', 'i'),
  kAudioProcessPropertyIsRunningOutput = PELLORA_AUDIO_FOUR_CC('p', 'i', 'r', 'o'),
  kAudioProcessPropertyPID = PELLORA_AUDIO_FOUR_CC('p', 'p', 'i', 'd'),
};

enum : OSStatus {
  kAudioHardwareNoError = 0,
  // The object is not one this layer knows.
  kAudioHardwareBadObjectError = OSStatus(PELLORA_AUDIO_FOUR_CC('!', 'o', 'b', 'j')),
  // The failures below are this layer's own; callers only tell them from kAudioHardwareNoError.
  // The object has no such property (selector, scope or element), or cannot tell it now.
  kAudioStandInPropertyUnavailable = OSStatus(PELLORA_AUDIO_FOUR_CC('u', 'n', 'a', 'v')),
  // The caller's buffer is too small for the value.
  kAudioStandInBufferTooSmall = OSStatus(PELLORA_AUDIO_FOUR_CC('s', 'm', 'a', 'l')),
  // A null argument, or a qualifier where none is taken.
  kAudioStandInIllegalArgument = OSStatus(PELLORA_AUDIO_FOUR_CC('a', 'r', 'g', 's')),
  // The sound card tree could not be read.
  kAudioStandInTreeUnreadable = OSStatus(PELLORA_AUDIO_FOUR_CC('t', 'r', 'e', 'e')),
};

// Writes the property's current size in bytes to *size.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        uint32_t qualifier_size, const void* qualifier,
                                        uint32_t* size);

// Writes the property's value to data, which holds *size bytes, and sets *size to the
// bytes written. A list property writes as many whole entries as fit; any other property fails with
// kAudioStandInBufferTooSmall when it does not fit. data needs no alignment.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifier_size, const void* qualifier, uint32_t* size,
                                    void* data);

}  // extern "C"
