// Recognition speed and accuracy of the speech worker's recogniser, beside Debian's
// pocketsphinx_continuous on the same recordings in the same run.
//
//   speech_bench [--seconds N] [--snr DB] [--only NAME]
//
// Recordings are made here, nothing is downloaded: the five LibriVox clips of pocketsphinx's test data,
// white noise, room tone (low-passed pink noise with a mains hum, -50 dBFS), pink noise. Each long
// recording (N seconds, 600 by default, the longest a request may carry) is:
//   noise        white noise at -20 dBFS
//   room-tone    room tone alone
//   alternating  each clip followed by as much room tone as it lasts, over and over
//   speech       the clips back to back, over and over
// For each, both recognisers' real-time factor (processing time over audio time), by the wall clock
// and by CPU time, and ours over theirs by each. Run it pinned to one core (taskset -c N) for the
// one-core figures: ours then decodes with one thread, as the speech worker does on one core. Ours
// runs the whole bridge (conversion included) in this process; theirs is a child process reading a
// 16-bit WAV file. Ours also reports the most address space it added above the process's size before
// the call (sampled every 5 ms), which is what the worker's 1 GiB headroom has to hold.
//
// Then the word error rate (word edits over reference words) of both on the five clips, each clip
// one recording, clean and with pink noise added at DB decibels below the clip's own level (20).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/speech_bridge/speech_bridge.h"
#include "core/apple_speech_worker/client/audio_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RATE = 16'000;
const fs::path DATA = fs::path(PELLORA_SPEECH_TEST_DATA) / "librivox";
const fs::path MODEL = "/usr/share/pocketsphinx/model/en-us";

struct Clip {
  std::vector<float> samples;
  std::vector<std::string> reference;
};

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) {
    if (word == "<s>" || word == "</s>" || word.front() == '(') continue;
    out.push_back(word);
  }
  return out;
}

std::vector<Clip> load_clips() {
  std::ifstream ids(DATA / "fileids"), refs(DATA / "transcription");
  std::vector<Clip> clips;
  for (std::string id, ref; std::getline(ids, id) && std::getline(refs, ref);) {
    std::ifstream file(DATA / (id + ".wav"), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    auto samples = pellora::tools::read_wav_samples(bytes);
    if (!samples.ok()) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), samples.error().c_str());
      std::exit(1);
    }
    clips.push_back(Clip{std::move(*samples), words_of(ref)});
  }
  return clips;
}

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

void scale_to(std::vector<float>& s, double wanted_rms) {
  const double gain = wanted_rms / std::max(rms(s), 1e-12);
  for (float& x : s) x = static_cast<float>(x * gain);
}

double dbfs(double db) { return std::pow(10.0, db / 20.0); }

// Paul Kellet's economy filter: white noise to pink (-3 dB per octave).
std::vector<float> pink_noise(size_t count, std::mt19937& random) {
  std::normal_distribution<double> white(0, 1);
  std::vector<float> out(count);
  double b0 = 0, b1 = 0, b2 = 0;
  for (float& x : out) {
    const double w = white(random);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    x = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
  }
  return out;
}

std::vector<float> white_noise(size_t count, double level, std::mt19937& random) {
  std::normal_distribution<double> white(0, level);
  std::vector<float> out(count);
  for (float& x : out) x = static_cast<float>(white(random));
  return out;
}

// A quiet room: pink noise low-passed near 1 kHz, a 50 Hz hum with two harmonics 6 dB under the noise,
// the whole at -50 dBFS.
std::vector<float> room_tone(size_t count, std::mt19937& random) {
  std::vector<float> noise = pink_noise(count, random);
  double low = 0;
  const double a = 1 - std::exp(-2 * M_PI * 1000.0 / RATE);
  for (float& x : noise) x = static_cast<float>(low += a * (x - low));
  scale_to(noise, 1.0);
  for (size_t i = 0; i < count; ++i) {
    const double t = double(i) / RATE;
    noise[i] += static_cast<float>(0.5 * (std::sin(2 * M_PI * 50 * t) + 0.5 * std::sin(2 * M_PI * 100 * t) +
                                          0.25 * std::sin(2 * M_PI * 150 * t)));
  }
  scale_to(noise, dbfs(-50));
  return noise;
}

std::vector<float> cycle_clips(const std::vector<Clip>& clips, size_t count, bool with_tone, std::mt19937& random) {
  std::vector<float> out;
  out.reserve(count);
  for (size_t i = 0; out.size() < count; ++i) {
    const std::vector<float>& clip = clips[i % clips.size()].samples;
    out.insert(out.end(), clip.begin(), clip.begin() + std::min(clip.size(), count - out.size()));
    if (with_tone && out.size() < count) {
      std::vector<float> tone = room_tone(std::min(clip.size(), count - out.size()), random);
      out.insert(out.end(), tone.begin(), tone.end());
    }
  }
  return out;
}

void write_wav(const fs::path& path, const std::vector<float>& samples) {
  auto u32 = [](std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i))); };
  auto u16 = [](std::string& s, uint16_t v) { s.push_back(char(v)); s.push_back(char(v >> 8)); };
  std::string out = "RIFF";
  u32(out, static_cast<uint32_t>(36 + samples.size() * 2));
  out += "WAVEfmt ";
  u32(out, 16); u16(out, 1); u16(out, 1); u32(out, RATE); u32(out, RATE * 2); u16(out, 2); u16(out, 16);
  out += "data";
  u32(out, static_cast<uint32_t>(samples.size() * 2));
  for (float x : samples) {
    const long v = std::clamp(std::lround(double(x) * 32768.0), -32768L, 32767L);
    u16(out, static_cast<uint16_t>(v));
  }
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  std::string transcript;
  double added_address_space_mib = 0;
};

double cpu_seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string json_transcript(const std::string& answer) {
  const std::string key = "\"transcript\":\"";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return "";
  const size_t end = answer.find('"', at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

Run run_ours(const std::vector<float>& samples) {
  Run run;
  const uint64_t before = address_space_bytes();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<uint64_t>(peak, address_space_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  const auto t0 = Clock::now();
  intptr_t length = 0;
  uint8_t* answer = pellora_apple_speech_transcribe_pcm(samples.data(), static_cast<intptr_t>(samples.size()),
                                                        "speech", "en-US", 0, &length);
  run.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &u1);
  done = true;
  sampler.join();
  run.cpu_s = cpu_seconds(u1) - cpu_seconds(u0);
  run.added_address_space_mib = double(peak - before) / (1 << 20);
  if (answer == nullptr) {
    std::fprintf(stderr, "the bridge gave no answer\n");
    std::exit(1);
  }
  const std::string text(reinterpret_cast<char*>(answer), static_cast<size_t>(length));
  pellora_apple_speech_free_response(answer, length);
  if (text.find("\"runtimeSupported\":true") == std::string::npos) {
    std::fprintf(stderr, "recognition failed: %s\n", text.c_str());
    std::exit(1);
  }
  run.transcript = json_transcript(text);
  return run;
}

Run run_theirs(const fs::path& wav) {
  Run run;
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const auto t0 = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    const std::string hmm = (MODEL / "en-us").string(), lm = (MODEL / "en-us.lm.bin").string(),
                      dict = (MODEL / "cmudict-en-us.dict").string(), in = wav.string();
    execlp("pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", in.c_str(), "-hmm", hmm.c_str(), "-lm",
           lm.c_str(), "-dict", dict.c_str(), "-logfn", "/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.transcript.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  run.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu_s = cpu_seconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pocketsphinx_continuous failed (is the pocketsphinx package installed?)\n");
    std::exit(1);
  }
  return run;
}

size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600, snr_db = 20;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (name == "--snr") snr_db = std::stod(argv[i + 1]);
    else if (name == "--only") only = argv[i + 1];
  }
  const std::vector<Clip> clips = load_clips();
  std::mt19937 random(20261214);
  const fs::path folder = fs::temp_directory_path() / ("speech_bench." + std::to_string(getpid()));
  fs::create_directories(folder);
  const size_t count = static_cast<size_t>(seconds * RATE);

  struct Long {
    const char* name;
    std::vector<float> (*make)(const std::vector<Clip>&, size_t, std::mt19937&);
  };
  const Long longs[] = {
      {"noise", [](const std::vector<Clip>&, size_t n, std::mt19937& r) { return white_noise(n, dbfs(-20), r); }},
      {"room-tone", [](const std::vector<Clip>&, size_t n, std::mt19937& r) { return room_tone(n, r); }},
      {"alternating", [](const std::vector<Clip>& c, size_t n, std::mt19937& r) { return cycle_clips(c, n, true, r); }},
      {"speech", [](const std::vector<Clip>& c, size_t n, std::mt19937& r) { return cycle_clips(c, n, false, r); }},
  };
  std::printf("theirs: pocketsphinx_continuous -infile REC.wav -hmm %s -lm %s -dict %s\n",
              (MODEL / "en-us").c_str(), (MODEL / "en-us.lm.bin").c_str(), (MODEL / "cmudict-en-us.dict").c_str());
  std::printf("%-12s %8s %10s %10s %10s %10s %10s %10s %12s\n", "recording", "audio_s", "ours_rtf", "ours_cpu",
              "theirs_rtf", "theirs_cpu", "ratio", "cpu_ratio", "ours_add_MiB");
  for (const Long& item : longs) {
    if (!only.empty() && only != item.name && only != "long") continue;
    const std::vector<float> samples = item.make(clips, count, random);
    const fs::path wav = folder / (std::string(item.name) + ".wav");
    write_wav(wav, samples);
    const Run theirs = run_theirs(wav);
    const Run ours = run_ours(samples);
    const double audio = double(samples.size()) / RATE;
    std::printf("%-12s %8.1f %10.4f %10.4f %10.4f %10.4f %10.3f %10.3f %12.1f\n", item.name, audio,
                ours.wall_s / audio, ours.cpu_s / audio, theirs.wall_s / audio, theirs.cpu_s / audio,
                ours.wall_s / theirs.wall_s, ours.cpu_s / theirs.cpu_s, ours.added_address_space_mib);
    std::fflush(stdout);
  }

  if (only.empty() || only == "wer") {
    // Its own generator: the same noise whichever recordings were made before.
    std::mt19937 noise_random(20261215);
    for (const bool noisy : {false, true}) {
      size_t reference_words = 0, ours_edits = 0, theirs_edits = 0;
      for (size_t i = 0; i < clips.size(); ++i) {
        std::vector<float> samples = clips[i].samples;
        if (noisy) {
          std::vector<float> noise = pink_noise(samples.size(), noise_random);
          scale_to(noise, rms(samples) * dbfs(-snr_db));
          for (size_t k = 0; k < samples.size(); ++k) samples[k] += noise[k];
        }
        const fs::path wav = folder / ("clip" + std::to_string(i) + ".wav");
        write_wav(wav, samples);
        reference_words += clips[i].reference.size();
        ours_edits += edit_distance(clips[i].reference, words_of(run_ours(samples).transcript));
        theirs_edits += edit_distance(clips[i].reference, words_of(run_theirs(wav).transcript));
      }
      const std::string label = noisy ? "pink noise " + std::to_string(int(snr_db)) + " dB below" : "clean";
      std::printf("WER %-24s ours %.3f  theirs %.3f  (%zu reference words)\n", label.c_str(),
                  double(ours_edits) / reference_words, double(theirs_edits) / reference_words, reference_words);
    }
  }
  fs::remove_all(folder);
}
