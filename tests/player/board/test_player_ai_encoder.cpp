// The "AI Encoder" dialog on a real X server against board_sim's board
// mode, with the real engine receiving the simulator's stream: the board
// is discovered, Connect checks its TCP port, Save stills writes the
// still the engine decoded. The simulator's request log shows what the
// dialog sent.
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/ai_encoder.h"
#include "board_oracle.h"
#include "live_peers.h"
#include "mainwindow.h"
#include "player_test_env.h"
#include "socket.h"

namespace {

// Drives the Ai_Encoder dialog with mouse clicks and reads the outcome from its labels, the
// connect button's colour and the simulator's request log. The fixture opens the dialog on a free
// discovery port, a Sim announces itself to that port, and connect_to() picks the announced
// address and clicks Connect. A test calls Sim::ready() before connect_to(), so that the simulator
// is up by then. Outcomes come some time after a click, so they are waited for and not read at
// once. The globals m_corvano and m_VidDisp carry the engine to the dialog and are reset after
// each fixture test.
struct Sim {
  std::string dir = peers::make_temp_dir("ai_dialog");
  std::string log = dir + "/sim.log";
  std::string requests = dir + "/requests.log";
  std::string ip;
  int cmd_port = peers::free_udp_port();
  peers::Proc proc;

  Sim(const std::string& board_ip, int discovery_port, std::vector<std::string> extra) : ip(board_ip) {
    // Announcing every 200 ms means a dialog that is already open lists the board soon after the
    // simulator starts. The extra arguments are appended last.
    std::vector<std::string> a = {peers::bin_dir() + "/board_sim", "--board", ip, "--cmd-port",
                                  std::to_string(cmd_port), "--announce", "127.0.0.1:" + std::to_string(discovery_port),
                                  "--announce-ms", "200", "--request-log", requests, "--dump", dir};
    a.insert(a.end(), extra.begin(), extra.end());
    proc.start(a, log);
  }
  bool ready() {
    return peers::wait_until([&] { return peers::read_file(log).find("answers on port") != std::string::npos; },
                             30000);
  }
  std::string requests_text() { return peers::read_file(requests); }
};

template <class T>
T* child(QWidget* w, const char* name) {
  // Looks the widget up by its object name and gives null when there is none of that name and
  // type, so the names used here have to match the form's.
  return w->findChild<T*>(name);
}

class AiEncoderDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the dialog exists because the dialog takes it in its constructor;
    // each Sim is then told to announce to the same number.
    discovery_port_ = peers::free_udp_port();
    dlg_.reset(new Ai_Encoder(nullptr, (unsigned short)discovery_port_));
    dlg_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
  }
  void TearDown() override {
    // The dialog is destroyed before the engine globals are cleared. Clearing them here also
    // covers a test that stopped early at a failed ASSERT.
    dlg_.reset();
    m_corvano = nullptr;
    m_VidDisp = 0;
  }

  // Waits for the board in the list, picks it and connects.
  bool connect_to(Sim& sim) {
    QComboBox* cb = child<QComboBox>(dlg_.get(), "board_ip_list_cb");
    const QString ip = QString::fromStdString(sim.ip);
    if (!wait_until([&] { return cb->findText(ip) >= 0; }, 20000)) return false;
    cb->setCurrentIndex(cb->findText(ip));
    // Choosing an entry in the list must copy it to selected_ip, the field that a later test edits
    // by hand to name another address.
    if (child<QLineEdit>(dlg_.get(), "selected_ip")->text() != ip) return false;
    dlg_->setCommandPort(sim.cmd_port);
    QPushButton* b = child<QPushButton>(dlg_.get(), "save_ipButton");
    // One dialog may connect to several simulators in turn. Without this reset, the green left by
    // the last connection would end the wait below at once.
    b->setStyleSheet("");
    QTest::mouseClick(b, Qt::LeftButton);
    return wait_until([&] { return b->styleSheet() == "color: green"; }, 10000);
  }

  int discovery_port_ = 0;
  std::unique_ptr<Ai_Encoder> dlg_;
};

// The discovery port is held by another program: the dialog says so.
TEST(AiEncoderDiscovery, TakenPortShownInTheDialog) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The zeroed address has port 0, so the kernel picks a free port. getsockname then reads back
  // which one, and holder keeps it taken while the dialog tries to use it.
  ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, (sockaddr*)&a, &len);
  const int port = ntohs(a.sin_port);
  {
    Ai_Encoder dlg(nullptr, (unsigned short)port);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QLabel* l = child<QLabel>(&dlg, "discovery_status_label");
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->isVisible());
    EXPECT_EQ(l->text(), QString("discovery unavailable (port %1 in use)").arg(port));
  }
  // Descriptor 0 must still be open after the dialog failed to get its port and was destroyed.
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";
  close(holder);
}

TEST_F(AiEncoderDialog, FormGeometryAndTexts) {
  EXPECT_EQ(dlg_->windowTitle(), "AI Encoder");
  // Size and positions are compared in exact pixels, so any move of a widget in the form has to be
  // repeated in this table.
  EXPECT_EQ(dlg_->size(), QSize(564, 273));
  struct {
    const char* name;
    QRect geometry;
  } rows[] = {
      {"board_ip_label", {10, 30, 91, 21}},       {"board_ip_list_cb", {100, 30, 131, 21}},
      {"board_ip_label_2", {240, 30, 81, 21}},    {"selected_ip", {340, 30, 111, 21}},
      {"save_ipButton", {460, 30, 80, 22}},       {"save_stills_GB", {10, 100, 451, 121}},
      {"location_stills_label", {10, 40, 71, 21}}, {"pathToFile", {80, 40, 171, 21}},
      {"brows_PB", {250, 40, 31, 22}},            {"save_stills", {290, 40, 121, 22}},
      {"no_streaming_lable", {300, 60, 71, 20}},  {"success_save_stills_label", {420, 39, 31, 21}},
  };
  for (auto& r : rows) {
    QWidget* w = child<QWidget>(dlg_.get(), r.name);
    ASSERT_NE(w, nullptr) << r.name;
    EXPECT_EQ(w->geometry(), r.geometry) << r.name;
  }
  EXPECT_EQ(child<QLabel>(dlg_.get(), "no_streaming_lable")->text(), "No Streaming");
  // A widget counts as visible only when its parents are shown too. SetUp has already shown the
  // dialog, so false here means the label itself is hidden.
  EXPECT_FALSE(child<QLabel>(dlg_.get(), "no_streaming_lable")->isVisible());
  EXPECT_FALSE(child<QLabel>(dlg_.get(), "discovery_status_label")->isVisible());
  EXPECT_EQ(child<QPushButton>(dlg_.get(), "save_ipButton")->text(), "Connect");
  EXPECT_EQ(child<QGroupBox>(dlg_.get(), "save_stills_GB")->title(), "Save stills:");
}

TEST_F(AiEncoderDialog, DiscoverConnectAndSaveAStill) {
  peers::Engine engine;
  ASSERT_NE(engine.api(), nullptr);
  engine.open();
  int stream_port = peers::free_udp_port();
  streaming_setup_t s{};
  s.protocol = Protocol_RAW_H265;
  s.port = stream_port;
  engine.api()->Corvano_set_streaming_param(engine.h(), s);
  engine.api()->Corvano_start(engine.h(), 1 << STREAMING_BIT);
  // The port stops being free once the engine has bound it. The simulator is started only after
  // that, so its first packets find a receiver.
  ASSERT_TRUE(peers::wait_until([&] { return !peers::udp_port_free(stream_port); }, 10000));
  // Hands the running engine to the dialog. The engine is a local of this test, so the pointer is
  // cleared again at the end of the body, before TearDown runs.
  m_corvano = const_cast<corvano_t*>(engine.api());
  m_VidDisp = engine.h();

  // The board answers in the loosest forms a board may use (no sub-command
  // in its parameters, an ack naming no id with a trailing byte outside its
  // checksum): the still must come all the same.
  Sim sim("127.0.0.90", discovery_port_,
          {"--port", std::to_string(stream_port), "-n", "100000", "--fps", "10", "-s", "160x96", "--boxes", "1",
           "--reply", "loose"});
  ASSERT_TRUE(sim.ready()) << peers::read_file(sim.log);
  ASSERT_TRUE(connect_to(sim)) << peers::read_file(sim.log);
  EXPECT_EQ(dlg_->boardIp(), Socket_Str2Addr("127.0.0.90"));

  QTemporaryDir out(QDir::tempPath() + "/stills-XXXXXX");
  child<QLineEdit>(dlg_.get(), "pathToFile")->setText(out.path());
  QLabel* mark = child<QLabel>(dlg_.get(), "success_save_stills_label");
  QTest::mouseClick(child<QPushButton>(dlg_.get(), "save_stills"), Qt::LeftButton);
  // On failure the request log is printed, which tells whether the still command reached the board
  // at all.
  ASSERT_TRUE(wait_until([&] { return mark->isVisible(); }, 20000)) << sim.requests_text();
  EXPECT_EQ(mark->text(), QString::fromUtf8("\u2714\uFE0F"));
  EXPECT_FALSE(child<QLabel>(dlg_.get(), "no_streaming_lable")->isVisible());
  EXPECT_NE(sim.requests_text().find("still len=523 mode=1 avg=100 path=" + out.path().toStdString() + "\n"),
            std::string::npos);

  QStringList files = QDir(out.path()).entryList({"frame_*_regular_160x96.png"}, QDir::Files);
  // One click must leave one file, and its name carries the picture size, here 160x96.
  ASSERT_EQ(files.size(), 1) << files.join(",").toStdString();
  QImage png(out.path() + "/" + files[0]);
  ASSERT_EQ(png.size(), QSize(160, 96));
  // The still the simulator sent, decoded here on its own.
  std::vector<size_t> sizes;
  // The simulator may still be writing its packet list, so the file is read again on each poll.
  // The sizes are cleared first, or packets from an earlier read would be counted twice.
  ASSERT_TRUE(peers::wait_until(
      [&] {
        sizes.clear();
        for (const oracle::packet_t& p : oracle::read_packets(sim.dir + "/packets.txt"))
          if (p.still >= 0) sizes.push_back(p.still_size);
        return !sizes.empty();
      },
      5000));
  std::vector<oracle::image> stills = oracle::decode_stream(sim.dir + "/still.hevc", sizes, 160, 96);
  ASSERT_EQ(stills.size(), 1u);
  ASSERT_FALSE(stills[0].empty());
  // The decoded still is packed RGB with 3 bytes a pixel, so a row is 160 * 3 = 480 bytes and row
  // y starts at y * 480. Comparing row by row keeps clear of any padding in QImage's scan lines.
  QImage rgb = png.convertToFormat(QImage::Format_RGB888);
  // Counts rows with a difference, not bytes or pixels: 0 means the saved picture equals the
  // independently decoded one exactly.
  int differ = 0;
  for (int y = 0; y < 96; y++)
    differ += memcmp(rgb.constScanLine(y), &stills[0][(size_t)y * 160 * 3], 160 * 3) != 0;
  EXPECT_EQ(differ, 0);

  // A screenshot, for a person to look at.
  dlg_->grab().save(QString::fromStdString(peers::bin_dir()) + "/test_player_ai_encoder.png");
  engine.api()->Corvano_stop(engine.h(), 1 << STREAMING_BIT);
  m_corvano = nullptr;
}

TEST_F(AiEncoderDialog, UnreachableAddressTurnsRedAndKeepsTheBoard) {
  Sim sim("127.0.0.91", discovery_port_, {"--no-send"});
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(connect_to(sim));
  // No simulator was started on this address. The button is green from connect_to(), so red can
  // only come from this second click.
  child<QLineEdit>(dlg_.get(), "selected_ip")->setText("127.0.0.92");
  QPushButton* b = child<QPushButton>(dlg_.get(), "save_ipButton");
  QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return b->styleSheet() == "color: red"; }, 10000));
  // A failed check must not replace the board in use: the address from the last good connection
  // stays.
  EXPECT_EQ(dlg_->boardIp(), Socket_Str2Addr("127.0.0.91"));
}

struct StillRow {
  const char* name;
  std::vector<std::string> sim;
  bool no_streaming;  // else the cross mark
  // Whether the still command may appear in the board's log. In the first two rows the dialog has
  // to stop after asking for the parameters.
  bool still_sent;
};

TEST_F(AiEncoderDialog, StillsThatCannotBeTaken) {
  const StillRow rows[] = {
      {"not streaming", {"--not-streaming"}, true, false},
      {"mux outside the table", {"--mux", "9"}, true, false},
      {"refused", {"--refuse-stills"}, false, true},
  };
  int n = 0;
  for (const StillRow& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--no-send"};
    args.insert(args.end(), r.sim.begin(), r.sim.end());
    Sim sim("127.0.0." + std::to_string(100 + n++), discovery_port_, args);
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(connect_to(sim));
    QLabel* ns = child<QLabel>(dlg_.get(), "no_streaming_lable");
    QLabel* mark = child<QLabel>(dlg_.get(), "success_save_stills_label");
    // The first two rows both end with this label shown, so it is hidden before the click;
    // otherwise the second row would pass on the first row's result.
    ns->hide();
    QTest::mouseClick(child<QPushButton>(dlg_.get(), "save_stills"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dlg_->busy(); }, 20000));
    // busy() can turn false before the result has been delivered to the window, so the event loop
    // gets time to bring it.
    QTest::qWait(50);  // the queued result
    ASSERT_TRUE(wait_until([&] { return ns->isVisible() || mark->isVisible(); }, 5000));
    EXPECT_EQ(ns->isVisible(), r.no_streaming);
    if (!r.no_streaming) {
      EXPECT_EQ(mark->text(), QString::fromUtf8("\u2716\uFE0F"));
    }
    std::string req = sim.requests_text();
    EXPECT_NE(req.find("params len=6"), std::string::npos) << req;
    EXPECT_EQ(req.find("still len=") != std::string::npos, r.still_sent) << req;
  }
}

TEST_F(AiEncoderDialog, WindowAnswersWhileTheBoardDoesNot) {
  Sim sim("127.0.0.110", discovery_port_, {"--no-send", "--reply", "none"});
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(connect_to(sim));
  // Two tries of 1000 ms with a pause of 100 ms, which gives the lower bound of 2000 ms checked
  // below.
  dlg_->setExchangeTiming(2, 1000, 100);
  int ticks = 0;
  QTimer t;
  QObject::connect(&t, &QTimer::timeout, [&] { ticks++; });
  t.start(20);
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(child<QPushButton>(dlg_.get(), "save_stills"), Qt::LeftButton);
  // Still busy when the click returns, so the exchange goes on after the click handler has ended.
  EXPECT_TRUE(dlg_->busy());
  ASSERT_TRUE(wait_until([&] { return !dlg_->busy(); }, 30000));
  // Two tries of a second went by while the event loop kept running.
  EXPECT_GE(clock.elapsed(), 2000);
  // A 20 ms timer could fire about 100 times in 2 seconds. Asking for 20 leaves room for a slow
  // machine, yet a blocked window would stay far below it.
  EXPECT_GE(ticks, 20);
  QTest::qWait(50);
  // A board that does not answer is shown in the same way as one that is not streaming.
  EXPECT_TRUE(child<QLabel>(dlg_.get(), "no_streaming_lable")->isVisible());
}

}  // namespace
