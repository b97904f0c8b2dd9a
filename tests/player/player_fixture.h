// A main window on a real X server, with or without the real engine loaded
// beside the test (found through the test's RPATH, as the player finds it).
// Each test starts with no settings file and a private working directory.
#ifndef TESTS_PLAYER_FIXTURE_H
#define TESTS_PLAYER_FIXTURE_H

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "config/jsncfg.h"
#include "loadlib.h"
#include "mainwindow.h"
#include "player_test_env.h"

// argv for start_command_line; the strings live as long as the object.
class Args {
 public:
  Args(std::initializer_list<QString> args) {
    store_.push_back("tavrin_player64");
    for (const QString& a : args) store_.push_back(a.toLocal8Bit());
    for (QByteArray& a : store_) argv_.push_back(a.data());
  }
  int argc() { return static_cast<int>(argv_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<QByteArray> store_;
  std::vector<char*> argv_;
};

// The engine is loaded once for the whole run and stays loaded, as in the
// player.
inline LoadLib* engine_library() {
  static LoadLib lib(kEngineLibraryName);
  return &lib;
}

// Closes every modal dialog that opens while it lives and remembers the
// class of each.
class ModalCloser {
 public:
  ModalCloser() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (QWidget* dlg = QApplication::activeModalWidget()) {
        seen.push_back(QString::fromLatin1(dlg->metaObject()->className()));
        dlg->close();
      }
    });
    timer_.start();
  }
  std::vector<QString> seen;

 private:
  QTimer timer_;
};

class PlayerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = QDir::currentPath();
    ASSERT_TRUE(work_.isValid());
    ASSERT_TRUE(QDir::setCurrent(work_.path()));
    QDir(default_config_folder()).removeRecursively();
    option_size = 2;
    g_log_state = 0;
    velmora_board = 0;
  }

  void TearDown() override {
    window_.reset();
    if (m_corvano && m_VidDisp) m_corvano->Corvano_close(m_VidDisp);
    m_VidDisp = 0;
    windowid = 0;
    delete m_mpCfg;
    m_mpCfg = nullptr;
    m_corvano = nullptr;
    corvano = nullptr;
    QDir::setCurrent(saved_cwd_);
  }

  void use_engine(bool loaded) {
    if (loaded) {
      corvano = engine_library();
      m_corvano = engine_table(corvano);
      ASSERT_NE(m_corvano, nullptr) << "libcorvano64.so not found beside the test";
    } else {
      corvano = nullptr;
      m_corvano = nullptr;
    }
  }

  MainWindow* open_window() {
    window_ = std::make_unique<MainWindow>();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    settle();
    return window_.get();
  }

  // Lets queued work (layout, resize settling) run.
  void settle(int ms = 100) { QTest::qWait(ms); }

  // Waits for the next one-second poll.
  void next_poll() { QTest::qWait(1200); }

  template <class T>
  T* child(const char* name) {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QAction* action(const char* name) { return child<QAction>(name); }

  void write_config(const QByteArray& json) {
    QDir().mkpath(default_config_folder());
    QFile f(default_config_folder() + kConfigFileName);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
  }

  QJsonObject config_file() const {
    QFile f(default_config_folder() + kConfigFileName);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  // Runs `inspect` on the next modal dialog, then closes it; returns whether
  // one showed up. `open` is what makes it appear (and blocks until closed).
  bool with_modal(const std::function<void()>& open, const std::function<void(QWidget*)>& inspect) {
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* dlg = QApplication::activeModalWidget();
      if (!dlg || seen) return;
      seen = true;
      inspect(dlg);
      dlg->close();
    });
    poll.start();
    // A dialog that never opens must not hang the test.
    QTimer::singleShot(10000, [] {
      if (QWidget* dlg = QApplication::activeModalWidget()) dlg->close();
    });
    open();
    poll.stop();
    return seen;
  }

  // Saves a picture of `w` beside the test (in the build folder) for people
  // to look at.
  void keep_picture(QWidget* w, const QString& name) {
    w->grab().save(saved_cwd_ + "/" + name + ".png");
  }

  QTemporaryDir work_;
  QString saved_cwd_;
  std::unique_ptr<MainWindow> window_;
};

// A main window fed by a sender process the test starts; the sender ends
// with the test.
class PlayerWithSender : public PlayerWindow {
 protected:
  void TearDown() override {
    if (sender_.state() != QProcess::NotRunning) {
      sender_.kill();
      sender_.waitForFinished(5000);
    }
    PlayerWindow::TearDown();
  }
  // Starts a unicast input from the network stream dialog: the transport's
  // radio button, and the port unless it is 0 (the transport has none).
  bool start_network(const char* transport, int port) {
    return with_modal([&] { action("actionNetwork_Stream")->trigger(); },
                      [&](QWidget* dlg) {
                        dlg->findChild<QRadioButton*>(transport)->click();
                        dlg->findChild<QRadioButton*>("unicasRd")->click();
                        if (port) dlg->findChild<QLineEdit*>("portLE")->setText(QString::number(port));
                        dlg->findChild<QPushButton*>("playNetwork")->click();
                      });
  }
  QProcess sender_;
};

#endif
