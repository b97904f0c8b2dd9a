// The player's dialogs on a real X server: the network stream dialog with
// its visibility groups, credential check and the sections it writes; the
// data output, log channel and stabiliser dialogs; the statistics window
// and the RTP error chart with its axis rules. A picture of each dialog is
// kept beside the test.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtCharts/QCategoryAxis>

#include "dialogs/errors_chart.h"
#include "dialogs/log_menu.h"
#include "dialogs/network_stream.h"
#include "dialogs/stabilizer_setting.h"
#include "dialogs/statistic.h"
#include "dialogs/stream_data.h"
#include "player_fixture.h"

namespace {

// Finds a child by object name and by type, at whatever depth it sits. The check is non-fatal, so
// a missing widget prints its name and still returns null; callers that dereference the result at
// once would then crash, with the name already in the log.
template <class T>
T* in(QWidget* dlg, const char* name) {
  T* w = dlg->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Reads the widget's own hidden flag instead of isVisible(), which also turns false when an
// ancestor is hidden. A child of a hidden group box therefore still counts as shown, so a test has
// to ask for the box itself.
bool shown(QWidget* dlg, const char* name) { return !in<QWidget>(dlg, name)->isHidden(); }

// A missing section comes back as an empty object, and toInt() on its keys then yields the
// default. Checks that must tell a stored 0 from an absent key pass -1 as that default.
QJsonObject network_section(const QJsonObject& top) { return top.value("").toObject(); }

// Fixture for the dialog tests that adds a one-call way to open the main window on given settings.
// Tests that need a video instance call use_engine(true) and open_window() themselves.
class Dialogs : public PlayerWindow {
 protected:
  // A window on `json` settings, without the engine.
  MainWindow* window_on(const QByteArray& json) {
    // Empty JSON leaves the configuration file as it is, so a test can write the file first and
    // then call window_on({}) to open on it. The write comes before open_window() because the
    // window has to start from these settings.
    if (!json.isEmpty()) write_config(json);
    use_engine(false);
    return open_window();
  }
};

// ---- network stream dialog

TEST_F(Dialogs, NetworkDialogShowsTheStoredRtspServerAndSwitchesBack) {
  // Transport 4 selects RTSP and rtsp_mode 1 its TCP button. Mode 0 and IP belong to the plain
  // transport: they are stored as well, so that the later switch has a multicast address to bring
  // back.
  window_on(R"({"": {"Transport": 4, "Mode": 0, "IP": "239.1.2.3", "rtsp_url": "10.1.2.3",
                     "rtsp_sdp": "cam.sdp", "rtsp_serial_port": 8554, "rtsp_mode": 1}})");
  network_stream dlg(window_.get());
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "Network streaming");
  EXPECT_TRUE(in<QRadioButton>(&dlg, "rtspRD")->isChecked());
  for (const char* n : {"rtsp_urlLE", "rtsp_sdpLE", "rtsp_serial_portLE", "rtspUserName_le", "rtspPassword_le",
                        "showPassword_cb", "rtsp_udpRD", "rtsp_tcpRD"})
    EXPECT_TRUE(shown(&dlg, n)) << n;
  // Address, port and RTP widgets have no use for an RTSP server and must be hidden, not merely
  // disabled.
  for (const char* n : {"unicasRd", "multicastRD", "ipLE", "ipLbl", "portLE", "portLbl", "rtp_groupBox",
                        "uploadBGToStream"})
    EXPECT_FALSE(shown(&dlg, n)) << n;
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtsp_urlLE")->text(), "10.1.2.3");
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtsp_sdpLE")->text(), "cam.sdp");
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtsp_serial_portLE")->text(), "8554");
  EXPECT_TRUE(in<QRadioButton>(&dlg, "rtsp_tcpRD")->isChecked());
  keep_picture(&dlg, "dialog_network_rtsp");

  // "Transport" brings the address fields back with the stored multicast.
  in<QRadioButton>(&dlg, "transportRD")->click();
  for (const char* n : {"unicasRd", "multicastRD", "ipLE", "portLE"}) EXPECT_TRUE(shown(&dlg, n)) << n;
  for (const char* n : {"rtsp_urlLE", "rtspPassword_le", "rtsp_tcpRD"}) EXPECT_FALSE(shown(&dlg, n)) << n;
  EXPECT_TRUE(in<QRadioButton>(&dlg, "multicastRD")->isChecked());
  EXPECT_TRUE(in<QLineEdit>(&dlg, "ipLE")->isEnabled());
  EXPECT_EQ(in<QLineEdit>(&dlg, "ipLE")->text(), "239.1.2.3");
  keep_picture(&dlg, "dialog_network_transport");

  // The address can be edited just for multicast. Going to unicast and back shows that the field
  // follows the button both ways and not just the state at opening.
  in<QRadioButton>(&dlg, "unicasRd")->click();
  EXPECT_FALSE(in<QLineEdit>(&dlg, "ipLE")->isEnabled());
  in<QRadioButton>(&dlg, "multicastRD")->click();
  EXPECT_TRUE(in<QLineEdit>(&dlg, "ipLE")->isEnabled());
}

TEST_F(Dialogs, NetworkDialogGroupsFollowTheStreamKind) {
  // Transport 2 opens on RTP, payload type 1 on the H264 button, and handle_errors 1 on the combo
  // entry "Drop I".
  window_on(R"({"": {"Transport": 2, "rtp_payload_type": 1, "Reorder": 7, "handle_errors": 1}})");
  network_stream dlg(window_.get());
  dlg.show();
  EXPECT_TRUE(in<QRadioButton>(&dlg, "rtpRD")->isChecked());
  EXPECT_TRUE(shown(&dlg, "rtp_groupBox"));
  EXPECT_TRUE(in<QRadioButton>(&dlg, "h264_rd")->isChecked());
  EXPECT_EQ(in<QSpinBox>(&dlg, "rtp_reorder_le")->value(), 7);
  EXPECT_EQ(in<QComboBox>(&dlg, "handle_err_cb")->currentText(), "Drop I");
  keep_picture(&dlg, "dialog_network_rtp");

  // The clicks from here on run in one dialog, so each step starts from what the previous kind hid
  // or relabelled. A group that is hidden but not restored by the next kind would show up here.
  in<QRadioButton>(&dlg, "rowRD")->click();
  EXPECT_FALSE(shown(&dlg, "rtp_groupBox"));
  EXPECT_TRUE(shown(&dlg, "uploadBGToStream"));
  EXPECT_TRUE(shown(&dlg, "jitter_buffer_smoothing_cb"));
  keep_picture(&dlg, "dialog_network_board");

  // This kind borrows the unicast button under another caption and hides address, port and delay.
  // The caption has to return to "Unicast" when another kind is picked, which the next click
  // checks.
  in<QRadioButton>(&dlg, "stan82_RD")->click();
  EXPECT_FALSE(shown(&dlg, "uploadBGToStream"));
  EXPECT_EQ(in<QRadioButton>(&dlg, "unicasRd")->text(), "Unicast (RX Sap Msg)");
  for (const char* n : {"portLE", "portLbl", "ipLE", "ipLbl", "label", "sync_delay"})
    EXPECT_FALSE(shown(&dlg, n)) << n;

  // RTMP shares the server fields with RTSP but has no UDP/TCP choice. The delay field, hidden by
  // the previous kind, stays hidden here and returns with the split kind below.
  in<QRadioButton>(&dlg, "rtmpRD")->click();
  EXPECT_EQ(in<QRadioButton>(&dlg, "unicasRd")->text(), "Unicast");
  EXPECT_TRUE(shown(&dlg, "rtsp_urlLE"));
  EXPECT_FALSE(shown(&dlg, "rtsp_tcpRD"));
  EXPECT_FALSE(shown(&dlg, "sync_delay"));
  EXPECT_FALSE(shown(&dlg, "label"));
  in<QRadioButton>(&dlg, "splitRD")->click();
  EXPECT_TRUE(shown(&dlg, "sync_delay"));
  EXPECT_TRUE(shown(&dlg, "portLE"));

  // The password is masked unless asked for.
  QLineEdit* password = in<QLineEdit>(&dlg, "rtspPassword_le");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  in<QCheckBox>(&dlg, "showPassword_cb")->click();
  EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
  in<QCheckBox>(&dlg, "showPassword_cb")->click();
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
}

// Drives "Play" from widgets to disk: sets one value per kind of control, presses the button, then
// reads the file back instead of the settings in memory.
TEST_F(Dialogs, NetworkDialogPlayWritesTheSectionsAndAccepts) {
  window_on({});
  network_stream dlg(window_.get());
  dlg.show();
  in<QRadioButton>(&dlg, "transportRD")->click();
  in<QRadioButton>(&dlg, "unicasRd")->click();
  in<QLineEdit>(&dlg, "portLE")->setText("5004");
  in<QSpinBox>(&dlg, "sync_delay")->setValue(300);
  in<QGroupBox>(&dlg, "record_grp")->setChecked(true);
  // This box ends up as Trick_mode in the separate "record" section, while the record group's own
  // check goes to do_record in the network section.
  in<QCheckBox>(&dlg, "record_index_mode")->setChecked(false);
  in<QCheckBox>(&dlg, "deinterlace_cb")->setChecked(true);
  in<QPushButton>(&dlg, "playNetwork")->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);

  const QJsonObject top = config_file();
  const QJsonObject net = network_section(top);
  // The transport button is stored as Transport 1 and the unicast button as Mode 1; multicast is
  // Mode 0, as in the RTSP test above.
  EXPECT_EQ(net.value("Transport").toInt(), 1);
  EXPECT_EQ(net.value("Mode").toInt(), 1);
  EXPECT_EQ(net.value("Port").toInt(), 5004);
  EXPECT_EQ(net.value("sync_delay").toInt(), 300);
  EXPECT_EQ(net.value("do_record").toInt(), 1);
  EXPECT_EQ(net.value("is_deinterlace").toInt(), 1);
  EXPECT_EQ(top.value("record").toObject().value("Trick_mode").toInt(), 0);
  EXPECT_TRUE(top.contains("AI_Encode"));
}

TEST_F(Dialogs, NetworkDialogStoresPortTextThatIsNoNumberAsZero) {
  window_on({});
  // The whole text has to be a number: "50x4" gives 0, not the leading 50. A fresh dialog is built
  // for each text because "Play" closes the one before.
  for (const char* text : {"50x4", "", "port", "-"}) {
    network_stream dlg(window_.get());
    in<QLineEdit>(&dlg, "portLE")->setText(text);
    in<QPushButton>(&dlg, "playNetwork")->click();
    EXPECT_EQ(m_mpCfg->p_networkCfg->port, 0) << text;
    // The default of -1 makes a missing Port key fail, so the check proves that 0 was really
    // written.
    EXPECT_EQ(network_section(config_file()).value("Port").toInt(-1), 0) << text;
  }
}

// The check returns 0 for an accepted pair and -1 for a refused one. It needs neither window nor
// settings, hence the plain TEST.
TEST(Credentials, BlanksPlusAmpersandAndHashAreRefused) {
  struct Case {
    const char* user;
    const char* password;
    int result;
  };
  // Empty fields are accepted, as are other signs such as @, :, % and !. One refused character in
  // either field is enough to refuse the pair: "al#ice" fails with an empty password, and "x"
  // fails with the password "&".
  const Case cases[] = {
      {"alice", "s3cret", 0},   {"", "", 0},          {"alice", "", 0},     {"a.b-c_d", "p@ss:w%rd!", 0},
      {"alice", "pa#ss", -1},   {"alice", "pa ss", -1}, {"alice", "pa+ss", -1}, {"alice", "pa&ss", -1},
      {"al ice", "s3cret", -1}, {"al#ice", "", -1},     {"+", "x", -1},       {"x", "&", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtspUserPassword_validity_check(c.user, c.password), c.result) << c.user << " / " << c.password;
}

TEST_F(Dialogs, RefusedCredentialsLeaveTheStoredOnes) {
  window_on(R"({"": {"Transport": 4, "rtsp_userName": "alice", "rtsp_password": "s3cret"}})");
  // The user name "bob" would pass by itself, yet it is not stored either: name and password are
  // taken or refused as a pair. The dialog still closes as accepted, so its result does not tell
  // the caller that the credentials were refused.
  for (const char* password : {"pa#ss", "pa ss", "pa+ss", "pa&ss"}) {
    network_stream dlg(window_.get());
    in<QLineEdit>(&dlg, "rtspUserName_le")->setText("bob");
    in<QLineEdit>(&dlg, "rtspPassword_le")->setText(password);
    in<QPushButton>(&dlg, "playNetwork")->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(m_mpCfg->p_networkCfg->rtsp_userName, "alice") << password;
    EXPECT_EQ(m_mpCfg->p_networkCfg->rtsp_password, "s3cret") << password;
  }
  // Accepted ones are stored, the password not in clear.
  network_stream dlg(window_.get());
  // A dialog opened after the refusals must offer the stored password, not the last text typed.
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtspPassword_le")->text(), "s3cret");
  in<QLineEdit>(&dlg, "rtspUserName_le")->setText("bob");
  in<QLineEdit>(&dlg, "rtspPassword_le")->setText("n3w-Pass");
  in<QPushButton>(&dlg, "playNetwork")->click();
  EXPECT_EQ(m_mpCfg->p_networkCfg->rtsp_userName, "bob");
  EXPECT_EQ(m_mpCfg->p_networkCfg->rtsp_password, "n3w-Pass");
  // Reads the raw file, because going through the settings would give the password back in
  // readable form. The user name stays readable, which also shows that the new pair has reached
  // the file.
  QFile f(default_config_folder() + kConfigFileName);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("bob"));
  EXPECT_FALSE(text.contains("n3w-Pass"));
  // The configuration this test began with held the old password as plain text, so this also
  // checks that saving replaced that entry.
  EXPECT_FALSE(text.contains("s3cret"));
}

// RTMP has no widgets of its own: address, port and path are edited in the RTSP line edits. The
// dialog must load them from the rtmp_ settings and write them back there, while user name and
// password go to the rtsp_ settings for both kinds.
TEST_F(Dialogs, RtmpEditsTheRtmpServerAndKeepsCredentialsInTheRtspFields) {
  window_on(R"({"": {"Transport": 7, "rtmp_url": "10.0.0.9", "rtmp_port": 1935, "rtmp_sdp": "live",
                     "rtsp_url": "10.1.1.1", "Port": 4321}})");
  network_stream dlg(window_.get());
  dlg.show();
  EXPECT_TRUE(in<QRadioButton>(&dlg, "rtmpRD")->isChecked());
  EXPECT_FALSE(shown(&dlg, "sync_delay"));
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtsp_urlLE")->text(), "10.0.0.9");
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtsp_serial_portLE")->text(), "1935");
  EXPECT_EQ(in<QLineEdit>(&dlg, "rtsp_sdpLE")->text(), "live");
  keep_picture(&dlg, "dialog_network_rtmp");
  in<QLineEdit>(&dlg, "rtsp_urlLE")->setText("10.0.0.10");
  in<QLineEdit>(&dlg, "rtsp_serial_portLE")->setText("1936");
  in<QLineEdit>(&dlg, "rtsp_sdpLE")->setText("other");
  in<QLineEdit>(&dlg, "rtspUserName_le")->setText("pub");
  in<QLineEdit>(&dlg, "rtspPassword_le")->setText("word");
  in<QPushButton>(&dlg, "playNetwork")->click();
  const networkCfg* net = m_mpCfg->p_networkCfg;
  EXPECT_EQ(net->ts, networkCfg::RTMP);
  EXPECT_EQ(net->rtmp_url, "10.0.0.10");
  EXPECT_EQ(net->rtmp_port, 1936);
  EXPECT_EQ(net->rtmp_sdp, "other");
  // The same line edit serves both kinds, so this guards against the RTMP address being written
  // over the stored RTSP one.
  EXPECT_EQ(net->rtsp_url, "10.1.1.1");
  EXPECT_EQ(net->rtsp_userName, "pub");
  EXPECT_EQ(net->rtsp_password, "word");
  EXPECT_EQ(net->port, 4321);  // the address fields are not read for RTMP
}

// Transport 6 has no radio button in the dialog. With nothing checked, "Play" must leave the
// stored kind alone instead of falling back to a default.
TEST_F(Dialogs, RawH264OpensWithNoKindAndKeepsIt) {
  window_on(R"({"": {"Transport": 6}})");
  network_stream dlg(window_.get());
  for (QRadioButton* r : in<QGroupBox>(&dlg, "stream_mode_grp")->findChildren<QRadioButton*>())
    EXPECT_FALSE(r->isChecked()) << qPrintable(r->objectName());
  in<QPushButton>(&dlg, "playNetwork")->click();
  EXPECT_EQ(m_mpCfg->p_networkCfg->ts, networkCfg::ROW_H264);
}

TEST_F(Dialogs, CancelChangesNothing) {
  window_on(R"({"": {"Transport": 1, "Port": 1111}})");
  // Taken after the window has opened, so the comparison at the end covers what the dialog did and
  // not what start-up may have written.
  const QJsonObject before = config_file();
  network_stream dlg(window_.get());
  in<QLineEdit>(&dlg, "portLE")->setText("2222");
  in<QPushButton>(&dlg, "cancelNetwork")->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(m_mpCfg->p_networkCfg->port, 1111);
  EXPECT_EQ(config_file(), before);
}

TEST_F(Dialogs, NetworkStreamMenuStartsStreamingOnlyWhenAccepted) {
  write_config(R"({"": {"Transport": 1, "Port": 47123}})");
  use_engine(true);
  MainWindow* w = open_window();
  // The empty callback presses nothing, so the dialog ends without "Play" and the instance handle
  // must still be 0. The second round differs just by the button, which ties the start of
  // streaming to acceptance.
  EXPECT_TRUE(with_modal([&] { action("actionNetwork_Stream")->trigger(); }, [](QWidget*) {}));
  EXPECT_EQ(m_VidDisp, 0u);
  EXPECT_TRUE(with_modal([&] { action("actionNetwork_Stream")->trigger(); },
                         [](QWidget* dlg) { in<QPushButton>(dlg, "playNetwork")->click(); }));
  // Fatal, since without an instance the wait below could not succeed. The streaming bit is set
  // some time after the dialog closes, so it is polled for up to five seconds.
  ASSERT_NE(m_VidDisp, 0u);
  EXPECT_TRUE(wait_until([&] { return (w->m_info.action_bit & (1 << STREAMING_BIT)) != 0; }, 5000));
}

// ---- data output

TEST_F(Dialogs, DataDialogShowsAndStoresTheOutputs) {
  window_on(R"({"stream_data_save": {"IP": "10.9.8.7", "is_eth": 1, "is_file": 0, "File_name": "/tmp/k.bin",
                                      "Port": 6000, "rtp_max_err": 30}})");
  QJsonObject stored;
  // The menu action runs the dialog modally and returns when it has closed. Checks on the open
  // dialog therefore sit in the callback, and those on the file follow the call.
  EXPECT_TRUE(with_modal([&] { action("actionData")->trigger(); }, [&](QWidget* dlg) {
    EXPECT_EQ(dlg->windowTitle(), "Stream Data");
    EXPECT_EQ(dlg->parentWidget(), nullptr);
    EXPECT_TRUE(in<QGroupBox>(dlg, "data_eth_enable")->isChecked());
    EXPECT_FALSE(in<QGroupBox>(dlg, "data_file_enable")->isChecked());
    EXPECT_EQ(in<QLineEdit>(dlg, "data_eth_ip")->text(), "10.9.8.7");
    EXPECT_EQ(in<QLineEdit>(dlg, "data_eth_port")->text(), "6000");
    EXPECT_EQ(in<QLineEdit>(dlg, "data_file_name")->text(), "/tmp/k.bin");
    keep_picture(dlg, "dialog_data");
    // Swaps the two outputs relative to the stored state, so both flags must change in the file.
    // The port "60x" is not a number and is stored as 0, as in the network dialog.
    in<QGroupBox>(dlg, "data_file_enable")->setChecked(true);
    in<QGroupBox>(dlg, "data_eth_enable")->setChecked(false);
    in<QLineEdit>(dlg, "data_eth_ip")->setText("127.0.0.2");
    in<QLineEdit>(dlg, "data_eth_port")->setText("60x");
    in<QLineEdit>(dlg, "data_file_name")->setText(work_.path() + "/meta.bin");
    in<QPushButton>(dlg, "save_data_param")->click();
  }));
  stored = config_file().value("stream_data_save").toObject();
  EXPECT_EQ(stored.value("is_file").toInt(), 1);
  EXPECT_EQ(stored.value("is_eth").toInt(), 0);
  EXPECT_EQ(stored.value("IP").toString(), "127.0.0.2");
  EXPECT_EQ(stored.value("Port").toInt(-1), 0);
  EXPECT_EQ(stored.value("File_name").toString(), work_.path() + "/meta.bin");
  // The error maximum lives in the same section but is set from the RTP error chart. Saving here
  // must carry it over; a section rebuilt from this dialog's fields alone would lose it.
  EXPECT_EQ(stored.value("rtp_max_err").toInt(), 30);

  // "Cancel" writes nothing.
  EXPECT_TRUE(with_modal([&] { action("actionData")->trigger(); }, [&](QWidget* dlg) {
    in<QLineEdit>(dlg, "data_eth_port")->setText("7000");
    in<QPushButton>(dlg, "data_cancel")->click();
  }));
  // Compares the whole section with the one saved above, so a change to another key would be
  // noticed as well as the port.
  EXPECT_EQ(config_file().value("stream_data_save").toObject(), stored);
}

// ---- log channels

TEST_F(Dialogs, LogDialogBuildsTheChannelMask) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  EXPECT_TRUE(with_modal([&] { action("actionLog")->trigger(); }, [&](QWidget* dlg) {
    EXPECT_EQ(dlg->windowTitle(), "Log");
    QListWidget* list = in<QListWidget>(dlg, "log_list_w");
    // Inside the callback a failed ASSERT leaves just the lambda, not the test; it keeps the
    // item() calls below from running on a list of the wrong length.
    ASSERT_EQ(list->count(), 13);
    EXPECT_EQ(list->item(0)->text(), "decode_info");
    EXPECT_EQ(list->item(5)->text(), "rtp_pkt_missing");
    EXPECT_EQ(list->item(10)->text(), "fec_missing");
    EXPECT_EQ(list->item(12)->text(), "fec_worng_fec");
    for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->item(i)->checkState(), Qt::Unchecked) << i;
    list->item(5)->setCheckState(Qt::Checked);
    list->item(10)->setCheckState(Qt::Checked);
    keep_picture(dlg, "dialog_log");
    in<QPushButton>(dlg, "update_log_btn")->click();
  }));
  // The row number is the bit number: rows 5 and 10 give 0x20 + 0x400 = 0x420. The order of the
  // rows is therefore part of the meaning of the mask.
  EXPECT_EQ(g_log_state, 0x420u);

  // Reopened, the mask's entries are ticked; "Set all" off clears the mask
  // at once, and "Cancel" does not bring it back.
  EXPECT_TRUE(with_modal([&] { action("actionLog")->trigger(); }, [&](QWidget* dlg) {
    QListWidget* list = in<QListWidget>(dlg, "log_list_w");
    for (int i = 0; i < list->count(); ++i)
      EXPECT_EQ(list->item(i)->checkState() == Qt::Checked, i == 5 || i == 10) << i;
    QCheckBox* all = in<QCheckBox>(dlg, "checkBox");
    EXPECT_EQ(all->text(), "Set all");
    all->setChecked(true);
    for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->item(i)->checkState(), Qt::Checked) << i;
    EXPECT_EQ(g_log_state, 0x420u);  // ticking all changes only the list
    // Unticking acts differently from ticking: it writes 0 to the mask at once, without the update
    // button. Cancelling afterwards therefore leaves the mask at 0.
    all->setChecked(false);
    EXPECT_EQ(g_log_state, 0u);
    for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->item(i)->checkState(), Qt::Unchecked) << i;
    in<QPushButton>(dlg, "cancle_log_btn")->click();
  }));
  EXPECT_EQ(g_log_state, 0u);
}

// The index in this table is the channel's bit in the log mask, and the dialog lists the names
// without the "syslog_id_" prefix. Entry 13 is the closing count and not a channel, which is why
// the dialog has 13 rows, 0 to 12.
TEST(LogChannels, TableNamesTheEngineChannelsInBitOrder) {
  EXPECT_STREQ(CMD_STRING[0], "syslog_id_decode_info");
  EXPECT_STREQ(CMD_STRING[6], "syslog_id_rtp_worng_order");
  EXPECT_STREQ(CMD_STRING[12], "syslog_id_fec_worng_fec");
  EXPECT_STREQ(CMD_STRING[13], "syslog_id_log_count");
}

// ---- stabiliser

TEST_F(Dialogs, StabilizerDialogOffersTheEngineChoicesAndStoresOne) {
  struct Case {
    int stored;
    QString selected;
  };
  // Values out of range are brought to the nearest choice: with two algorithms a stored 5 selects
  // "2", and -3 selects "Off".
  const Case cases[] = {{5, "2"}, {1, "1"}, {0, "Off"}, {-3, "Off"}};
  for (const Case& c : cases) {
    write_config(QString(R"({"video": {"stabilizer_state": %1}})").arg(c.stored).toUtf8());
    // Empty JSON, so the file written one line above is the one in use.
    window_on({});
    stabilizer_setting dlg;
    QComboBox* choice = in<QComboBox>(&dlg, "algCnt");
    EXPECT_EQ(choice->count(), 3);
    EXPECT_EQ(choice->itemText(0), "Off");
    EXPECT_EQ(choice->itemText(2), "2");
    EXPECT_EQ(choice->currentText(), c.selected) << c.stored;
    // The window goes first, then the settings object; clearing the pointer keeps the next pass
    // from meeting a deleted object or the old value. The dialog itself lives until the end of the
    // loop body, so its destructor must not need window or settings.
    window_.reset();
    delete m_mpCfg;
    m_mpCfg = nullptr;
  }
}

TEST_F(Dialogs, StabilizerOkStoresTheChoiceAndTellsTheEngine) {
  use_engine(true);
  MainWindow* w = open_window();
  // Without an instance only the settings change.
  stabilizer_setting first;
  EXPECT_EQ(first.windowTitle(), "Dialog");
  EXPECT_EQ(first.size(), QSize(356, 216));
  keep_picture(&first, "dialog_stabilizer");
  in<QComboBox>(&first, "algCnt")->setCurrentIndex(1);
  in<QPushButton>(&first, "okBtn")->click();
  EXPECT_EQ(config_file().value("video").toObject().value("stabilizer_state").toInt(), 1);

  ASSERT_EQ(w->init_vid_app(), 0);  // takes the stored choice
  // Starts at -1, a value no choice stands for, so a call that left the structure untouched would
  // fail the check.
  stabilizer_params_t got{-1};
  m_corvano->Corvano_get_stabilizer(m_VidDisp, &got);
  EXPECT_EQ(got.state, 1);

  stabilizer_setting dlg;
  EXPECT_EQ(dlg.algCount, m_corvano->Corvano_get_stabilizer_alg_cnt(m_VidDisp));
  // With an instance, OK has two effects, checked separately: the engine's state and the stored
  // setting both become 2. The combo index equals the state, 0 being "Off".
  in<QComboBox>(&dlg, "algCnt")->setCurrentIndex(2);
  in<QPushButton>(&dlg, "okBtn")->click();
  m_corvano->Corvano_get_stabilizer(m_VidDisp, &got);
  EXPECT_EQ(got.state, 2);
  EXPECT_EQ(config_file().value("video").toObject().value("stabilizer_state").toInt(), 2);

  stabilizer_setting cancelled;
  in<QComboBox>(&cancelled, "algCnt")->setCurrentIndex(0);
  in<QPushButton>(&cancelled, "cancleBtn")->click();
  m_corvano->Corvano_get_stabilizer(m_VidDisp, &got);
  EXPECT_EQ(got.state, 2);
  EXPECT_EQ(config_file().value("video").toObject().value("stabilizer_state").toInt(), 2);

  // The menu entry shows the window made at start-up, before the instance
  // existed: opened, it shows what the engine uses.
  m_corvano->Corvano_set_stabilizer(m_VidDisp, stabilizer_params_t{1});
  action("actionStabilizer_3")->trigger();
  stabilizer_setting* shown_window = nullptr;
  // The three dialogs built on the stack in this test have no parent and are top-level widgets
  // too; the visibility check picks out the one the menu has opened.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "stabilizer_setting" && top->isVisible()) shown_window = qobject_cast<stabilizer_setting*>(top);
  ASSERT_NE(shown_window, nullptr);
  EXPECT_EQ(shown_window->algCount, m_corvano->Corvano_get_stabilizer_alg_cnt(m_VidDisp));
  QComboBox* choice = in<QComboBox>(shown_window, "algCnt");
  // One entry more than there are algorithms, for "Off". The window was filled before the engine
  // could give its count, so opening it has to rebuild the list.
  EXPECT_EQ(choice->count(), shown_window->algCount + 1);
  EXPECT_EQ(choice->currentText(), "1");
  // A choice left by Cancel is not shown when it opens again.
  choice->setCurrentIndex(2);
  in<QPushButton>(shown_window, "cancleBtn")->click();
  EXPECT_FALSE(shown_window->isVisible());
  action("actionStabilizer_3")->trigger();
  EXPECT_TRUE(shown_window->isVisible());
  EXPECT_EQ(choice->currentText(), "1");
  m_corvano->Corvano_get_stabilizer(m_VidDisp, &got);
  EXPECT_EQ(got.state, 1);
  shown_window->close();
}

// ---- statistics

TEST(StatisticTexts, ProtocolAndCodecNames) {
  // A protocol without a name gives an empty text, whereas an unknown codec gives "No Video" or
  // "No Audio". The second argument matters for raw H265, which is named with true and empty with
  // false.
  EXPECT_EQ(protocol_text(Protocol_UDPTS, true), "MPEG2TS");
  EXPECT_EQ(protocol_text(Protocol_RTSPTCP, true), "RTSP/TCP");
  EXPECT_EQ(protocol_text(Protocol_Stan82, false), "STAN 0082");
  EXPECT_EQ(protocol_text(Protocol_RAW_H265, true), "Raw/H265");
  EXPECT_EQ(protocol_text(Protocol_RAW_H265, false), "");
  EXPECT_EQ(protocol_text(Protocol_HTTP, true), "");
  EXPECT_EQ(protocol_text(99, true), "");
  EXPECT_EQ(video_codec_text(27), "H264");
  EXPECT_EQ(video_codec_text(173), "HEVC");
  EXPECT_EQ(video_codec_text(0), "No Video");
  EXPECT_EQ(audio_codec_text(0x15000), "MP2");
  EXPECT_EQ(audio_codec_text(0x1503C), "OPUS");
  EXPECT_EQ(audio_codec_text(0x1100B), "G726");
  EXPECT_EQ(audio_codec_text(0x15002), "No Audio");  // AAC is not named
  EXPECT_EQ(audio_codec_text(0), "No Audio");
}

TEST_F(Dialogs, StatisticsWindowStartsAtItsDefaultsAndReset) {
  use_engine(true);
  MainWindow* w = open_window();
  action("actionStatistic")->trigger();
  statistic* st = nullptr;
  // The window is created by the program, not by the test, so it is looked up by type among the
  // top-level widgets.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* s = qobject_cast<statistic*>(top)) st = s;
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->isVisible());
  // No instance exists yet, so the labels still carry their starting texts. Once one is created,
  // the refresh replaces them: the audio codec goes from "Opus" to "No Audio".
  EXPECT_EQ(in<QLabel>(st, "st_width_lbl")->text(), "0");
  EXPECT_EQ(in<QLabel>(st, "st_protocol_lbl")->text(), "Transport");
  EXPECT_EQ(in<QLabel>(st, "st_a_codec_lbl")->text(), "Opus");
  keep_picture(st, "dialog_statistic");

  // With an instance the refresh names what the engine reports.
  ASSERT_EQ(w->init_vid_app(), 0);
  // The refresh runs on its own schedule, so the test waits for the first label to change before
  // it reads the others.
  EXPECT_TRUE(wait_until([&] { return in<QLabel>(st, "st_codec_lbl")->text() == "No Video"; }, 3000));
  EXPECT_EQ(in<QLabel>(st, "pb_codec_lbl")->text(), "codec1");
  EXPECT_EQ(in<QLabel>(st, "st_a_codec_lbl")->text(), "No Audio");
  in<QPushButton>(st, "resetStatisticBtn")->click();
  // The button just raises a request flag; a later refresh carries it out and sets it back to 0.
  // No events run between the click and this check, so the flag is still seen as 1.
  EXPECT_EQ(st->my_reset, 1);
  EXPECT_TRUE(wait_until([&] { return st->my_reset == 0; }, 3000));
  in<QPushButton>(st, "closeBtn")->click();
  EXPECT_FALSE(st->isVisible());
  // The same pointer is used after closing, so the close button has to hide the window and not
  // delete it.
  action("actionStatistic")->trigger();
  EXPECT_TRUE(st->isVisible());
}

// ---- RTP error chart

QStringList labels_of(QtCharts::QCategoryAxis* a) { return a->categoriesLabels(); }

// The maximum is rounded up to a multiple of ten and divided into ten steps: 15 gives 20 in steps
// of 2, 25 gives 30 in steps of 3. Zero and negative values fall back to 10 in steps of 1.
TEST(RtpAxis, MaximumRoundsUpToTenSteps) {
  struct Case {
    int max_err;
    int64_t top, step;
  };
  const Case cases[] = {{15, 20, 2}, {10, 10, 1}, {120, 120, 12}, {1, 10, 1},  {9, 10, 1},
                        {0, 10, 1},  {-5, 10, 1}, {-100, 10, 1},  {25, 30, 3}, {2147483647, 2147483650LL, 214748365}};
  for (const Case& c : cases) {
    const rtp_axis_t a = rtp_err_axis(c.max_err);
    EXPECT_EQ(a.top, c.top) << c.max_err;
    EXPECT_EQ(a.step, c.step) << c.max_err;
  }
}

// Fixture that builds an error chart directly, without going through the menu, on a chosen stored
// maximum. The fixture owns the chart, so tests use the returned pointer but do not delete it.
class Chart : public Dialogs {
 protected:
  errors_chart* chart_on(int max_err) {
    write_config(QString(R"({"stream_data_save": {"rtp_max_err": %1}})").arg(max_err).toUtf8());
    use_engine(true);
    open_window();
    // Comes after the window is open, because the chart takes its axes from the settings when it
    // is constructed.
    chart_ = std::make_unique<errors_chart>();
    return chart_.get();
  }
  // The chart has to go before the base class takes down what it was built on. Left to the
  // member's destructor, it would outlive that teardown.
  void TearDown() override {
    chart_.reset();
    Dialogs::TearDown();
  }
  std::unique_ptr<errors_chart> chart_;
};

TEST_F(Chart, AxesFromTheStoredMaximum) {
  struct Case {
    int max_err;
    QStringList y;
  };
  // Each axis has eleven labels, from 0 to the rounded top. The edit field shows the stored number
  // unrounded, so -7 is still "-7" there although the axis ends at 10.
  const Case cases[] = {
      {15, {"0", "2", "4", "6", "8", "10", "12", "14", "16", "18", "20"}},
      {10, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {-7, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const Case& c : cases) {
    errors_chart* ch = chart_on(c.max_err);
    EXPECT_EQ(labels_of(ch->axisY), c.y) << c.max_err;
    EXPECT_EQ(ch->axisY->max(), c.y.last().toDouble()) << c.max_err;
    EXPECT_EQ(ch->axisright->max(), c.y.last().toDouble()) << c.max_err;
    EXPECT_EQ(labels_of(ch->axisX), (QStringList{"00:00", "00:10", "00:20", "00:30", "00:40", "00:50", "01:00"}));
    EXPECT_EQ(ch->axisX->max(), 60);
    EXPECT_EQ(ch->findChild<QLineEdit*>("max_err_le")->text(), QString::number(c.max_err));
    EXPECT_EQ(ch->windowTitle(), "RTP Errors");
    if (c.max_err == 15) {
      ch->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(ch));
      keep_picture(ch, "dialog_rtp_errors");
    }
    // Releases chart, window and settings in the reverse of the order in which they were made, so
    // that chart_on() can start afresh with the next maximum.
    chart_.reset();
    window_.reset();
    delete m_mpCfg;
    m_mpCfg = nullptr;
  }
}

TEST_F(Chart, TheMinuteSlidesAfterSixtyOneSamples) {
  errors_chart* ch = chart_on(10);
  ASSERT_EQ(window_->init_vid_app(), 0);
  // Samples are then taken by hand: with the timer stopped, one call of get_err() stands for one
  // second and the counts below are exact.
  ch->start_chart();  // takes the first sample at once
  ch->get_errTimer.stop();
  // Sixty calls on top of the first sample make 61, for the seconds 0 to 60 at both ends of the
  // axis. The window is exactly full and has not moved yet.
  for (int i = 1; i < 61; ++i) ch->get_err();
  EXPECT_EQ(ch->q_err.size(), 61);
  EXPECT_EQ(labels_of(ch->axisX).first(), "00:00");
  ch->get_err();  // the 62nd
  // The oldest sample is dropped, so the queue keeps its length and now begins at second 1; the
  // labels move along by one.
  EXPECT_EQ(ch->q_err.size(), 61);
  EXPECT_EQ(ch->q_err.head().sec, 1);
  EXPECT_EQ(labels_of(ch->axisX), (QStringList{"00:01", "00:11", "00:21", "00:31", "00:41", "00:51", "01:01"}));
  EXPECT_EQ(ch->series->count(), 61);
  EXPECT_EQ(ch->findChild<QLabel*>("sum_err_lbl")->text(), "0");
  // Seventy more samples move the start from second 1 to second 71, shown as 01:11.
  for (int i = 0; i < 70; ++i) ch->get_err();
  EXPECT_EQ(labels_of(ch->axisX).first(), "01:11");

  // Closing puts the first minute back and stops sampling.
  ch->reject();
  EXPECT_EQ(labels_of(ch->axisX).first(), "00:00");
  EXPECT_TRUE(ch->q_err.isEmpty());
  EXPECT_FALSE(ch->get_errTimer.isActive());
}

TEST_F(Dialogs, SetResetStoresAnAcceptedMaximumAndRebuildsTheChart) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  // "RTP Errors" is enabled only while an RTP stream runs; the slot is what
  // it runs.
  w->showRTP_Errors();
  // Returns the chart now on screen, or null. It is asked again after each change because "Set"
  // replaces the chart object.
  auto visible_chart = [] {
    errors_chart* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* c = qobject_cast<errors_chart*>(top))
        if (c->isVisible()) found = c;
    return found;
  };
  errors_chart* first = visible_chart();
  ASSERT_NE(first, nullptr);
  first->findChild<QLineEdit*>("max_err_le")->setText("15");
  first->findChild<QPushButton*>("set_btn")->click();
  EXPECT_EQ(config_file().value("stream_data_save").toObject().value("rtp_max_err").toInt(), 15);
  errors_chart* second = nullptr;
  // The replacement appears after the click has returned, so the test polls for a visible chart
  // other than the old one. From the click on, the old pointer is just compared, not dereferenced.
  ASSERT_TRUE(wait_until([&] { return (second = visible_chart()) != nullptr && second != first; }, 3000));
  EXPECT_EQ(labels_of(second->axisY).last(), "20");
  EXPECT_TRUE(second->get_errTimer.isActive());

  // Outside 10 to 120: not stored, the chart is rebuilt all the same.
  for (const char* text : {"200", "9", "abc"}) {
    errors_chart* before = visible_chart();
    before->findChild<QLineEdit*>("max_err_le")->setText(text);
    before->findChild<QPushButton*>("set_btn")->click();
    errors_chart* after = nullptr;
    ASSERT_TRUE(wait_until([&] { return (after = visible_chart()) != nullptr && after != before; }, 3000)) << text;
    EXPECT_EQ(labels_of(after->axisY).last(), "20") << text;
    EXPECT_EQ(config_file().value("stream_data_save").toObject().value("rtp_max_err").toInt(), 15) << text;
  }

  // "Stop All" takes the chart away; "RTP Errors" makes a new one.
  action("actionStop_All")->trigger();
  // Taking the chart away also needs the event loop, hence the wait. The slot called next must
  // build a new chart and not count on the old one.
  EXPECT_TRUE(wait_until([&] { return visible_chart() == nullptr; }, 2000));
  w->showRTP_Errors();
  EXPECT_NE(visible_chart(), nullptr);
}

}  // namespace
