// Video files and network streams through cv::VideoCapture: clips encoded
// here from a test photograph, and an MJPEG camera served over HTTP on
// loopback that goes silent, dies and comes back.
#include "tests/support/wait_for.h"
#include "tests/vision/mjpeg_http_server.h"
#include "tests/vision/video_clip_writer.h"
#include "vision/capture_ffmpeg.h"
#include "vision/video_capture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPhotograph = KESTRO_SOURCE_DIR "/tests/vision/data/messi5.jpg";

// The photograph at 640 x 480 with its frame number marked in the corner.
std::vector<cv::Mat> markedFrames(int count)
{
    const cv::Mat photograph = vision_test::loadPhotograph(kPhotograph, 640, 480);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(photograph.clone());
        vision_test::markFrameIndex(frames.back(), i);
    }
    return frames;
}

void truncateFile(const std::string& path, double keptFraction)
{
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.resize(static_cast<qint64>(file.size() * keptFraction)));
}

bool contains(const std::vector<std::string>& messages, const std::string& part)
{
    for (const std::string& message : messages)
        if (message.find(part) != std::string::npos)
            return true;
    return false;
}

// Mean absolute difference per channel over the picture below the mark.
double meanDifference(const cv::Mat& a, const cv::Mat& b)
{
    double sum = 0.0;
    for (int y = 64; y < a.rows; ++y)
        for (int x = 0; x < a.cols * 3; ++x)
            sum += std::abs(int(a.ptr(y)[x]) - int(b.ptr(y)[x]));
    return sum / ((a.rows - 64) * a.cols * 3.0);
}

class MediaCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Video sources are refused while this is set; these tests want them.
        unsetenv("KESTRO_DISABLE_AUTO_CAMERA");
        ASSERT_TRUE(m_dir.isValid());
    }
    std::string path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(MediaCapture, FilePlaysAtItsRateInOrderAndLoops)
{
    constexpr int kFrames = 15;
    constexpr int kFps = 30;
    const std::vector<cv::Mat> frames = markedFrames(kFrames);
    struct Case
    {
        const char* file;
        const char* codec;
        int requestWidth, requestHeight;
        int expectWidth, expectHeight;
    };
    const Case cases[] = {
        {"clip.mkv", "mpeg4", 640, 480, 640, 480},
        // Scaled down to fit the request, aspect ratio kept.
        {"clip.avi", "mjpeg", 320, 200, 266, 200},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(vision_test::writeVideoClip(path(c.file), frames, kFps, c.codec, error)) << error;
        cv::VideoCapture capture;
        capture.set(cv::CAP_PROP_FRAME_WIDTH, c.requestWidth);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, c.requestHeight);
        ASSERT_TRUE(capture.open(path(c.file))) << capture.lastError();
        EXPECT_NEAR(capture.get(cv::CAP_PROP_FPS), kFps, 0.01) << c.file;

        std::vector<int> indices;
        cv::Mat frame;
        ASSERT_TRUE(capture.read(frame)) << c.file;
        indices.push_back(vision_test::markedFrameIndex(frame));
        if (c.expectWidth == 640) {
            EXPECT_LT(meanDifference(frame, frames[0]), 12.0) << c.file;
        }
        const auto first = Clock::now();
        while (indices.size() < 2 * kFrames + 10) {
            ASSERT_TRUE(capture.read(frame)) << c.file << " after " << indices.size() << " frames";
            // The camera thread runs the network only on new pictures.
            ASSERT_TRUE(capture.lastReadWasNew()) << c.file;
            EXPECT_EQ(frame.cols, c.expectWidth);
            EXPECT_EQ(frame.rows, c.expectHeight);
            indices.push_back(vision_test::markedFrameIndex(frame));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - first).count();

        // Every frame is a real one in playing order; a loaded machine may
        // drop one, never repeat one; the clip starts again after its end.
        int advance = 0, wraps = 0;
        for (std::size_t i = 1; i < indices.size(); ++i) {
            ASSERT_GE(indices[i], 0) << c.file << " frame " << i << " after " << indices[i - 1];
            const int step = (indices[i] - indices[i - 1] + kFrames) % kFrames;
            EXPECT_GE(step, 1) << c.file << " frame " << i;
            wraps += indices[i] < indices[i - 1] ? 1 : 0;
            advance += step;
        }
        EXPECT_GE(wraps, 2) << c.file;
        // Frame times follow the file's rate: never faster, and slower only
        // by what a loaded machine adds.
        const double expected = static_cast<double>(advance) / kFps;
        EXPECT_GT(elapsed, expected * 0.9) << c.file;
        EXPECT_LT(elapsed, expected * 1.5 + 0.2) << c.file;
    }
}

TEST_F(MediaCapture, BrokenFilesGiveOneClearMessage)
{
    const std::vector<cv::Mat> frames = markedFrames(60);
    std::string error;
    // MP4 writes its index last: cut short, it cannot be opened at all.
    ASSERT_TRUE(vision_test::writeVideoClip(path("cut.mp4"), frames, 30, "mpeg4", error)) << error;
    truncateFile(path("cut.mp4"), 0.6);
    // Matroska plays up to the cut, then stops with a message.
    ASSERT_TRUE(vision_test::writeVideoClip(path("cut.mkv"), frames, 30, "mpeg4", error)) << error;
    truncateFile(path("cut.mkv"), 0.5);
    std::ofstream(path("notes.mp4")) << "not a video\n";

    struct Case
    {
        const char* file;
        bool opens;
    };
    for (const Case& c : {Case{"cut.mp4", false}, Case{"notes.mp4", false}, Case{"missing.mkv", false},
                          Case{"cut.mkv", true}}) {
        cv::VideoCapture capture;
        const bool opened = capture.open(path(c.file));
        ASSERT_EQ(opened, c.opens) << c.file << ": " << capture.lastError();
        cv::Mat frame;
        if (!opened) {
            EXPECT_EQ(capture.lastError().rfind("Cannot play video file " + path(c.file), 0), 0u)
                << capture.lastError();
            EXPECT_NE(capture.lastError().find("Using synthetic test feed."), std::string::npos);
            EXPECT_FALSE(capture.read(frame));
            continue;
        }
        int played = 0;
        std::vector<std::string> messages;
        while (capture.read(frame))
            ++played;
        // Let the thread settle, then collect: one message, and no frame after it.
        EXPECT_FALSE(capture.read(frame));
        for (const std::string& message : capture.takeStatusMessages())
            messages.push_back(message);
        EXPECT_GT(played, 5) << c.file;
        EXPECT_LT(played, 60) << c.file;
        ASSERT_EQ(messages.size(), 1u) << c.file;
        EXPECT_NE(messages[0].find("damaged or truncated"), std::string::npos) << messages[0];
        EXPECT_TRUE(capture.takeStatusMessages().empty());
    }
}

TEST_F(MediaCapture, StreamStallIsReportedAndALostStreamComesBack)
{
    std::ifstream jpegFile(kPhotograph, std::ios::binary);
    std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(jpegFile)), std::istreambuf_iterator<char>());
    vision_test::MjpegHttpServer server(jpeg, 30);
    ASSERT_TRUE(server.start());
    // The password must never reach the operator's status bar.
    const std::string url = "http://viewer:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/video.mjpg";

    cv::VideoCapture capture;
    ASSERT_TRUE(capture.open(url));
    std::vector<std::string> messages;
    auto collect = [&] {
        for (std::string& message : capture.takeStatusMessages())
            messages.push_back(std::move(message));
    };
    cv::Mat frame;
    int frames = 0;
    auto readFrames = [&](int wanted) {
        return kestro_test::waitFor([&] {
            frames += capture.read(frame) ? 1 : 0;
            collect();
            return frames >= wanted;
        }, 15s);
    };
    ASSERT_TRUE(readFrames(5));
    EXPECT_EQ(frame.cols, 548);
    EXPECT_EQ(frame.rows, 342);

    // Silent with the connection open: no frame passes for a fresh one, and
    // the stall is said once.
    server.setSilent(true);
    const int beforeSilence = frames;
    capture.read(frame); // a frame already on its way may still arrive
    const int settled = frames + 1;
    ASSERT_TRUE(kestro_test::waitFor([&] {
        frames += capture.read(frame) ? 1 : 0;
        collect();
        return contains(messages, "stalled");
    }, 10s));
    EXPECT_LE(frames, settled) << beforeSilence;

    // Killed: the loss is said, and the stream returns by itself once the
    // camera is back on its port.
    const std::uint16_t port = server.port();
    server.kill();
    ASSERT_TRUE(kestro_test::waitFor([&] {
        capture.read(frame);
        collect();
        return contains(messages, "Lost video stream");
    }, 10s));
    server.setSilent(false);
    ASSERT_TRUE(server.start(port));
    const int beforeReturn = frames;
    ASSERT_TRUE(readFrames(beforeReturn + 5)) << ::testing::PrintToString(messages);
    EXPECT_TRUE(contains(messages, "reconnected"));
    EXPECT_GE(server.connectionsAccepted(), 2);
    for (const std::string& message : messages) {
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), message), 1) << message;
    }
}
