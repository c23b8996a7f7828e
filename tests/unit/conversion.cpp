/*
 * Tests the step that turns a finished download into an H.264 and AAC MP4. The parts covered are
 * the pure choice of ffmpeg arguments from probed stream facts, width parsing, the ffprobe
 * wrapper, and convert_download run end to end. The end-to-end runs use real ffmpeg clips or shell
 * scripts put into a tools folder in place of the tools. convert_download probes the source, sends
 * status lines to the window, and runs ffmpeg into a ".konvertiert.mp4" file beside the source,
 * which then takes the final ".mp4" name. On failure the source stays and that temporary file is
 * gone. The shared State carries the running process id and the cancelled flag that a cancel and
 * the program's end act on.
 */
#include "bridge/conversion.h"

#include <gtest/gtest.h>

#include "bridge/kelvo_bridge.h"
#include "platform/process.h"
#include "support/recording_window.h"
#include "support/tool_stand_ins.h"

using namespace kelvo_app;
using kelvo_test::TempDir;
using Args = std::vector<std::string>;

namespace {

// The status line the window receives once a conversion starts.
const std::string kConverting = "STAT Wird umgewandelt (H.264) …";
// The line that follows kConverting when converting fails and the source is kept. A refused tool
// adds its own reason to it.
const std::string kNotPossible = "STAT Umwandeln nicht möglich, Originaldatei bleibt.";

// Caps the width at 4096 with an even, aspect-keeping height (-2), forces 8-bit 4:2:0 and encodes
// with x264 at CRF 18.
const Args kReencode = {"-vf", "scale='min(iw,4096)':-2:flags=lanczos,format=yuv420p", "-c:v", "libx264",
                        "-preset", "fast", "-crf", "18", "-profile:v", "high"};

// Builds the full command the decision must produce. It takes the first video stream and the first
// audio stream, where "?" lets files without audio pass. Then come the video arguments, the avc1
// tag, the audio arguments and faststart, with the output path last.
Args expected_args(const std::string& source, const Args& video, const Args& audio, const std::string& temporary) {
  Args args = {"-nostdin", "-y", "-v", "error", "-i", source, "-map", "0:v:0", "-map", "0:a:0?"};
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-tag:v", "avc1"});
  args.insert(args.end(), audio.begin(), audio.end());
  args.insert(args.end(), {"-movflags", "+faststart", temporary});
  return args;
}

// Makes a tiny clip with the real ffmpeg from lavfi test sources.
void make_clip(const std::filesystem::path& file, const Args& encoding) {
  // Uses the system ffmpeg rather than the fixture's copy, so a test that replaced the copy can
  // still make clips. The encoding arguments decide codecs and container.
  platform::SpawnOptions options;
  options.program = "/usr/bin/ffmpeg";
  options.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.3",
                  "-f", "lavfi", "-i", "sine=duration=0.3"};
  options.args.insert(options.args.end(), encoding.begin(), encoding.end());
  options.args.push_back(file.string());
  auto child = platform::spawn(options);
  // ASSERT failures here leave only this helper; the calling test carries on.
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->wait(), 0) << file;
}

// Each test gets a fresh temporary folder holding a tools folder with copies of ffmpeg and ffprobe
// and an empty output folder.
class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tools());
    std::filesystem::create_directories(output());
    // Copies: a test may replace them with stand-ins.
    std::filesystem::copy_file("/usr/bin/ffmpeg", tools() / "ffmpeg");
    std::filesystem::copy_file("/usr/bin/ffprobe", tools() / "ffprobe");
  }
  std::filesystem::path tools() const { return dir_.path() / "tools"; }
  std::filesystem::path output() const { return dir_.path() / "Videos" / "Kelvo Downloader"; }
  // Uses the fixture's window_. Tests replace window_ before a call so that lines() holds only
  // that call's output.
  std::optional<std::filesystem::path> convert(const std::filesystem::path& source) {
    return bridge::convert_download(source, tools(), window_, state_);
  }
  // Reads back the four stream facts with the same wrapper. The order must match StreamProbe's
  // fields: video codec, pixel format, audio codec, width.
  bridge::StreamProbe probe(const std::filesystem::path& file) {
    return {bridge::probe_stream(tools(), file, "v:0", "codec_name", *state_.files),
            bridge::probe_stream(tools(), file, "v:0", "pix_fmt", *state_.files),
            bridge::probe_stream(tools(), file, "a:0", "codec_name", *state_.files),
            bridge::probe_stream(tools(), file, "v:0", "width", *state_.files)};
  }

  // Members are destroyed in reverse order, so the temporary folder is removed last.
  TempDir dir_;
  bridge::State state_;
  std::shared_ptr<kelvo_test::RecordingWindow> window_ = std::make_shared<kelvo_test::RecordingWindow>();
};

}  // namespace

// No conversion happens for an ".mp4" (any case) with h264, yuv420p, AAC or no audio and a width
// up to 4096, or when there is no video stream. Otherwise fitting video is copied and other video
// re-encoded. AAC audio is copied, other audio becomes 256k AAC, and no audio gives no audio
// arguments.
TEST(ConversionDecision, ArgumentsForEachKindOfFile) {
  struct Case {
    const char* name;
    bridge::StreamProbe probe;
    std::string source;
    std::optional<Args> video, audio;  // nothing in video: no conversion
  };
  const Args copy_v = {"-c:v", "copy"}, copy_a = {"-c:a", "copy"}, aac = {"-c:a", "aac", "-b:a", "256k"};
  std::vector<Case> cases = {
      {"fitting mp4", {"h264", "yuv420p", "aac", "1920"}, "/o/a.mp4", {}, {}},
      {"upper-case extension", {"h264", "yuv420p", "aac", "1920"}, "/o/a.MP4", {}, {}},
      {"fitting mp4 without audio", {"h264", "yuv420p", "", "1920"}, "/o/a.mp4", {}, {}},
      {"3840 wide", {"h264", "yuv420p", "aac", "3840"}, "/o/a.mp4", {}, {}},
      {"4096 wide", {"h264", "yuv420p", "aac", "+4096"}, "/o/a.mp4", {}, {}},
      {"no video stream", {"", "", "opus", ""}, "/o/a.webm", {}, {}},
      {"matroska h264 aac", {"h264", "yuv420p", "aac", "1920"}, "/o/a.mkv", copy_v, copy_a},
      {"only dot is the first", {"h264", "yuv420p", "aac", "1920"}, "/o/.mp4", copy_v, copy_a},
      {"fitting video, opus audio", {"h264", "yuv420p", "opus", "1920"}, "/o/a.mp4", copy_v, aac},
      {"vp9 opus", {"vp9", "yuv420p", "opus", "1920"}, "/o/a.webm", kReencode, aac},
      {"4097 wide", {"h264", "yuv420p", "aac", "4097"}, "/o/a.mp4", kReencode, copy_a},
      {"10-bit", {"h264", "yuv420p10le", "aac", "1920"}, "/o/a.mp4", kReencode, copy_a},
      {"needs work, no audio", {"av1", "yuv420p", "", "N/A"}, "/o/a.mkv", kReencode, Args{}},
      {"codec names are case-sensitive", {"H264", "yuv420p", "AAC", "1920"}, "/o/a.mp4", kReencode, aac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary path is handed in; the decision does not derive it.
    auto args = bridge::conversion_arguments(c.probe, c.source, "/o/t.konvertiert.mp4");
    // An empty video case means no arguments at all, and its audio entry is not consulted.
    if (!c.video) {
      EXPECT_FALSE(args.has_value());
      continue;
    }
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, expected_args(c.source, *c.video, *c.audio, "/o/t.konvertiert.mp4"));
  }
}

// Only digits are accepted, with an optional single leading "+" and any leading zeros, up to the
// largest 32-bit value. Everything else gives 0, including a lone sign, a minus, a blank, text and
// overflow: 4294967296 is one past the limit, so it gives 0.
TEST(ConversionDecision, WidthNumber) {
  struct Case {
    std::string text;
    std::uint32_t value;
  };
  for (const auto& c : std::vector<Case>{{"1920", 1920}, {"+4097", 4097}, {"004097", 4097}, {"", 0}, {"+", 0},
                                         {"-5000", 0}, {"N/A", 0}, {"12a", 0}, {" 5000", 0}, {"++1", 0},
                                         {"4294967295", 4294967295u}, {"4294967296", 0},
                                         {"99999999999999999999999", 0}}) {
    EXPECT_EQ(bridge::width_number(c.text), c.value) << c.text;
  }
}

TEST_F(Conversion, ProbeTakesTheTrimmedFirstLineAndIsEmptyOnFailure) {
  // With ffprobe gone the probe cannot run and yields an empty string.
  std::filesystem::remove(tools() / "ffprobe");
  EXPECT_EQ(bridge::probe_stream(tools(), output() / "x.webm", "v:0", "codec_name", *state_.files), "");

  auto args_file = dir_.path() / "probe-args";
  // The script writes its arguments NUL-separated, so "/o/a b.webm" can be seen as one argument.
  // It prints a padded first line ending in CRLF plus a second line, writes noise to stderr and
  // exits 1. The expected "h264" shows that neither the exit code nor stderr discards the first
  // line.
  kelvo_test::write_script(tools() / "ffprobe", "printf '%s\\0' \"$@\" > \"" + args_file.string() +
                                                    "\"\nprintf ' h264\\r\\nsecond\\n'; echo noise >&2; exit 1\n");
  EXPECT_EQ(bridge::probe_stream(tools(), "/o/a b.webm", "a:0", "pix_fmt", *state_.files), "h264");
  EXPECT_EQ(kelvo_test::read_file(args_file),
            kelvo_test::nul_joined({"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=pix_fmt", "-of",
                                    "default=nw=1:nk=1", "/o/a b.webm"}));
  // Tabs, blanks and a trailing carriage return are all trimmed.
  kelvo_test::write_script(tools() / "ffprobe", "printf '\\t1920 \\r'\n");
  EXPECT_EQ(bridge::probe_stream(tools(), "/o/a.webm", "v:0", "width", *state_.files), "1920");
}

TEST_F(Conversion, RealClipsEndAsH264AacMp4) {
  struct Case {
    const char* file;
    Args encoding;
    bool converts;
    const char* audio_after;  // audio codec of the resulting file
  };
  std::vector<Case> cases = {
      {"fits.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}, false, "aac"},
      {"upper.MP4", {"-f", "mp4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}, false,
       "aac"},
      {"matroska.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}, true, "aac"},
      {"vp9.webm", {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"}, true, "aac"},
      {"silent.webm", {"-map", "0:v", "-c:v", "libvpx-vp9"}, true, ""},
      {"ten-bit.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-c:a", "aac", "-shortest"}, true, "aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto source = output() / c.file;
    make_clip(source, c.encoding);
    // For "ten-bit.mp4" the final name equals the source, so that clip is replaced in place.
    auto final_file = std::filesystem::path(source).replace_extension("mp4");
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    auto made = convert(source);
    if (!c.converts) {
      // A file that already fits is returned as it is and nothing is said.
      EXPECT_EQ(made, source);
      EXPECT_EQ(window_->lines(), Args{});
      EXPECT_TRUE(std::filesystem::exists(source));
      continue;
    }
    EXPECT_EQ(made, final_file);
    EXPECT_EQ(window_->lines(), Args{kConverting});
    // The source survives only when the result took its name; every other source is removed after
    // a successful conversion.
    EXPECT_EQ(std::filesystem::exists(source), source == final_file);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(source).replace_extension("konvertiert.mp4")));
    auto result = probe(final_file);
    EXPECT_EQ(result.video_codec, "h264");
    EXPECT_EQ(result.pixel_format, "yuv420p");
    EXPECT_EQ(result.audio_codec, c.audio_after);
    // 64 is under the 4096 cap, so the width is kept.
    EXPECT_EQ(result.width, "64");
  }
}

TEST_F(Conversion, AudioOnlyFileIsLeftAlone) {
  auto source = output() / "sound.m4a";
  platform::SpawnOptions options;
  options.program = "/usr/bin/ffmpeg";
  options.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3", "-c:a", "aac", source.string()};
  // The spawn result is dereferenced unchecked here, unlike make_clip.
  ASSERT_EQ(platform::spawn(options)->wait(), 0);
  // An audio-only file has no video stream, so it counts as fitting.
  EXPECT_EQ(convert(source), source);
  EXPECT_EQ(window_->lines(), Args{});
  EXPECT_TRUE(std::filesystem::exists(source));
}

TEST_F(Conversion, FfmpegMissingOrFailingKeepsTheSource) {
  auto source = output() / "clip.webm";
  make_clip(source, {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
  auto original = kelvo_test::read_file(source);
  auto temporary = output() / "clip.konvertiert.mp4";

  // Without ffmpeg the status line is still sent, because it follows the probe, and then the
  // failure line.
  std::filesystem::remove(tools() / "ffmpeg");
  EXPECT_EQ(convert(source), source);
  EXPECT_EQ(window_->lines(), (Args{kConverting, kNotPossible}));

  // A run that leaves an empty file, and one that fails after writing something.
  for (const char* body : {": > \"$last\"\nexit 0\n", "echo partial > \"$last\"\nexit 1\n"}) {
    SCOPED_TRACE(body);
    // The loop leaves $last holding the final argument, the output path. An empty result with exit
    // 0 therefore also counts as failure.
    kelvo_test::write_script(tools() / "ffmpeg", std::string("for last; do :; done\n") + body);
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    EXPECT_EQ(convert(source), source);
    EXPECT_EQ(window_->lines(), (Args{kConverting, kNotPossible}));
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_FALSE(std::filesystem::exists(output() / "clip.mp4"));
    EXPECT_EQ(kelvo_test::read_file(source), original);
  }
  // After failed runs no process id stays recorded.
  EXPECT_FALSE(state_.pid->get().has_value());
}

// A tool that another account could change by the time it is needed never runs, and the
// page learns why the file stays as it is.
TEST_F(Conversion, AToolRefusedAtItsStartIsNamedAndKeepsTheSource) {
  auto source = output() / "clip.webm";
  kelvo_test::write_file(source, "a video in a format that needs converting");
  const auto ran = dir_.path() / "ran";
  // The refusal appends the tool's quoted path and a reason to the failure line.
  const auto refused = [&](const char* tool) {
    return kNotPossible + " \"" + (tools() / tool).string() + "\" ist für alle beschreibbar; daraus wird nichts gestartet.";
  };
  kelvo_test::write_script(tools() / "ffmpeg", "echo ffmpeg >> '" + ran.string() + "'\n");
  // ffprobe answers like a VP9 file and, asked the last question, lets everyone write ffmpeg.
  kelvo_test::write_script(tools() / "ffprobe", "echo ffprobe >> '" + ran.string() + "'\n"
                                                "case \"$*\" in *width*) chmod 0777 '" + (tools() / "ffmpeg").string() +
                                                "'; echo 64;; *pix_fmt*) echo yuv420p;; *) echo vp9;; esac\n");
  // ffprobe runs once per fact, four times, and the last question makes ffmpeg writable for
  // everyone. The refusal therefore comes from a check made just before ffmpeg starts, and the
  // record shows ffmpeg never ran.
  EXPECT_EQ(convert(source), source);
  EXPECT_EQ(window_->lines(), (Args{kConverting, refused("ffmpeg")}));
  EXPECT_EQ(kelvo_test::read_file(ran), "ffprobe\nffprobe\nffprobe\nffprobe\n");

  // Now ffprobe itself: refused at the first probe, said once, and nothing else runs.
  std::filesystem::permissions(tools() / "ffmpeg", std::filesystem::perms(0755));
  std::filesystem::permissions(tools() / "ffprobe", std::filesystem::perms(0777));
  std::filesystem::remove(ran);
  window_ = std::make_shared<kelvo_test::RecordingWindow>();
  EXPECT_EQ(convert(source), source);
  // No status line appears this time, since that line is only sent after probing succeeds.
  EXPECT_EQ(window_->lines(), (Args{refused("ffprobe")}));
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_FALSE(std::filesystem::exists(output() / "clip.konvertiert.mp4"));
}

// The converted file cannot take the final name (a folder holds it): the source stays,
// and no "FILE" line names a file that is not there.
TEST_F(Conversion, AFailedFinalMoveKeepsTheSource) {
  auto source = output() / "clip.webm";
  make_clip(source, {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
  auto original = kelvo_test::read_file(source);
  // A non-empty folder at the final name makes taking that name fail.
  std::filesystem::create_directories(output() / "clip.mp4" / "inside");
  EXPECT_EQ(convert(source), source);
  EXPECT_EQ(window_->lines(), (Args{kConverting, kNotPossible}));
  EXPECT_EQ(kelvo_test::read_file(source), original);
  EXPECT_FALSE(std::filesystem::exists(output() / "clip.konvertiert.mp4"));
  // The folder in the way is left untouched.
  EXPECT_TRUE(std::filesystem::is_directory(output() / "clip.mp4" / "inside"));
}

// A cancel from the page and the program's end while ffmpeg runs: ffmpeg and what it
// started end, its unfinished file goes, the source stays as it was.
TEST_F(Conversion, CancelOrProgramEndDuringFfmpegEndsItAndRemovesTheTemporaryFile) {
  auto source = output() / "clip.webm";
  make_clip(source, {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
  auto original = kelvo_test::read_file(source);
  auto temporary = output() / "clip.konvertiert.mp4";
  auto helper = dir_.path() / "helper-pid";
  // Writes part of its output, then keeps working (a child of its own included) for a
  // minute at most, so a failed test leaves nothing running for long.
  kelvo_test::write_script(tools() / "ffmpeg", "for last; do :; done\necho partial > \"$last\"\n"
                                               "/bin/sleep 60 &\necho $! > '" + helper.string() + "'\nwait\n");
  for (bool program_end : {false, true}) {
    SCOPED_TRACE(program_end ? "program end" : "cancel");
    std::filesystem::remove(helper);
    // Each round gets a new app with its own State, so the flags of one round cannot leak into the
    // next.
    auto app = kelvo_test::make_app();
    auto& state = *app.state<bridge::State>();
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    // made starts as the source, so a result of nullopt proves that convert_download returned it.
    std::optional<std::filesystem::path> made = source;
    // convert_download blocks while ffmpeg runs, so it runs on its own thread while the test acts.
    std::thread job([&] { made = bridge::convert_download(source, tools(), window_, state); });
    // Waiting for both the helper's pid and the recorded converter pid ensures ffmpeg is running
    // and has written partial output.
    bool running = kelvo_test::eventually([&] {
      return std::filesystem::exists(helper) && !kelvo_test::read_file(helper).empty() && state.pid->get();
    });
    EXPECT_TRUE(running);
    auto converter = state.pid->get();
    // Without a running helper its pid stays 0 and the helper check is skipped.
    long helper_pid = running ? std::stol(kelvo_test::read_file(helper)) : 0;
    if (program_end) {
      bridge::end_running_job(app);
      // All of it holds when the exit hook returns, without waiting for the job.
      EXPECT_FALSE(std::filesystem::exists(temporary));
      if (converter) {
        EXPECT_TRUE(kelvo_test::process_ended(*converter));
      }
    } else {
      // What the dispatch does for a cancel.
      state.cancelled->set(true);
      // kill_tree is expected to end the converter and the sleep it started.
      if (converter) platform::kill_tree(*converter);
    }
    if (helper_pid) {
      EXPECT_TRUE(kelvo_test::ended_or_killed(helper_pid));
    }
    job.join();
    // Cancel and program end both yield nullopt, unlike a failure, which returns the source.
    EXPECT_EQ(made, std::nullopt);
    // No failure line follows a cancel or the program's end.
    EXPECT_EQ(window_->lines(), Args{kConverting});
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(kelvo_test::read_file(source), original);
    EXPECT_FALSE(state.pid->get().has_value());
  }
}

// A cancel after the download, or the program's end, before ffmpeg starts: nothing starts,
// nothing is said, the source stays.
TEST_F(Conversion, NothingConvertsOnceCancelledOrEnding) {
  auto source = output() / "clip.webm";
  make_clip(source, {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
  auto original = kelvo_test::read_file(source);
  auto started = dir_.path() / "started";
  // The script leaves a marker, so any start of ffmpeg would show.
  kelvo_test::write_script(tools() / "ffmpeg", ": > '" + started.string() + "'\n");
  for (bool program_end : {false, true}) {
    SCOPED_TRACE(program_end ? "program end" : "cancel");
    auto app = kelvo_test::make_app();
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    // The flag is set before the call, so convert_download starts out already cancelled or ending.
    if (program_end)
      bridge::end_running_job(app);
    else
      app.state<bridge::State>()->cancelled->set(true);
    // Returns nullopt, as a cancel during ffmpeg does, not the source.
    EXPECT_EQ(bridge::convert_download(source, tools(), window_, *app.state<bridge::State>()), std::nullopt);
    EXPECT_EQ(window_->lines(), Args{});
    EXPECT_FALSE(std::filesystem::exists(started));
    EXPECT_EQ(kelvo_test::read_file(source), original);
  }
}
