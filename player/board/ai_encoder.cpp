/*
 * Drives a dialog that lists the boards heard on the network, checks that a chosen one can be
 * reached and asks it for a still. A two-second timer polls the discovery list and rebuilds the
 * combo box when it changed. Connect opens a TCP connection without blocking, and its success sets
 * board_ip_, the address the stills command goes to. That command runs on worker_, which posts its
 * outcome back to the GUI thread, while the engine reports the written file through a callback and
 * a queued signal.
 */
#include "board/ai_encoder.h"

#include <QFileDialog>
#include <QLabel>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtDebug>

#include "mainwindow.h"
#include "socket.h"
#include "ui_ai_encoder.h"

namespace {
const char kCheck[] = "\u2714\uFE0F";
const char kCross[] = "\u2716\uFE0F";
}  // namespace

// The cast undoes the `this` registered in on_save_stills_clicked. The call may come on an engine
// thread, so it emits a signal and touches no widget.
void save_stills_fidback_callback(void* param, int success) {
  if (param) static_cast<Ai_Encoder*>(param)->set_save_stills_fidback(success);
}

Ai_Encoder::Ai_Encoder(QWidget* parent, unsigned short discovery_port) : QDialog(parent), ui(new Ui::Ai_Encoder) {
  ui->setupUi(this);
  stills_path = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  ui->pathToFile->setText(stills_path);
  // A port another program holds leaves the list empty for good: say so in
  // the dialog, or the user waits for boards that can never appear.
  discovery_label_ = new QLabel(this);
  discovery_label_->setObjectName("discovery_status_label");
  discovery_label_->setGeometry(10, 60, 451, 21);
  discovery_label_->setStyleSheet("color: rgb(255, 0, 0);");
  discovery_label_->hide();
  if (!discovery_.start(discovery_port)) {
    qDebug("%s.%d discovery port %u can't be bound", __func__, __LINE__, (unsigned)discovery_port);
    discovery_label_->setText(QString("discovery unavailable (port %1 in use)").arg(discovery_port));
    discovery_label_->show();
  }
  connect(this, &Ai_Encoder::Event_updateIPList, this, &Ai_Encoder::updateIPList);
  // Queued explicitly: the signal can be emitted from another thread, and the slot changes
  // widgets, so it has to run from the dialog's event loop.
  connect(this, &Ai_Encoder::Event_saveStillsFidback, this, &Ai_Encoder::save_stills_fidback, Qt::QueuedConnection);
  setStyleSheet("background:white;");
  // The list refresh every two seconds, on the GUI thread.
  refresh_.setInterval(2000);
  connect(&refresh_, &QTimer::timeout, this, &Ai_Encoder::Event_updateIPList);
  refresh_.start();
  ui->no_streaming_lable->hide();
  ui->success_save_stills_label->hide();
  // Clearing the combo box reports index -1, which must not wipe the address field. Adding the
  // first item to an empty box selects it, so a rebuild puts the first board's address into the
  // field.
  connect(ui->board_ip_list_cb, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
    if (index >= 0) ui->selected_ip->setText(ui->board_ip_list_cb->itemText(index));
  });
  reach_timer_.setSingleShot(true);
  reach_timer_.setInterval(3000);
}

Ai_Encoder::~Ai_Encoder() {
  // Comes first because the worker uses this object and ai_enc_api; the wait can last as long as
  // its exchanges with a silent board.
  join_worker();
  // The engine must not call back into a dialog that is gone.
  if (m_corvano && m_corvano->Corvano_set_ai_enc_stills_param && m_VidDisp)
    m_corvano->Corvano_set_ai_enc_stills_param(m_VidDisp, nullptr, nullptr, ai_enc_stills_info_t{1, nullptr});
  discovery_.stop();
  delete ui;
}

void Ai_Encoder::join_worker() {
  if (worker_.joinable()) worker_.join();
}

void Ai_Encoder::setCommandPort(int port) {
  if (ai_enc_api.sys()) ai_enc_api.sys()->eth_port = port;
}

void Ai_Encoder::setExchangeTiming(int attempts, unsigned attempt_ms, unsigned pause_ms) {
  if (ControlInit_t* s = ai_enc_api.sys()) {
    s->attempts = attempts;
    s->attempt_ms = attempt_ms;
    s->pause_ms = pause_ms;
  }
}

void Ai_Encoder::set_save_stills_fidback(int success) { emit Event_saveStillsFidback(success); }

// Takes the same flag that updateIPList reads, so a change reported here is no longer a change to
// the next refresh.
int Ai_Encoder::isUpdateIPList() {
  bool changed = false;
  discovery_.boards(&changed);
  return changed ? 1 : 0;
}

void Ai_Encoder::updateIPList() {
  if (m_show_first_ip_flag && ui->board_ip_list_cb->count() > 0) m_show_first_ip_flag = 0;
  bool changed = false;
  std::vector<uint32_t> boards = discovery_.boards(&changed);
  if (!changed) return;
  ui->board_ip_list_cb->clear();
  for (uint32_t ip : boards) ui->board_ip_list_cb->addItem(QString::fromStdString(board_addr_text(ip)));
  if (boards.empty()) {
    m_show_first_ip_flag = 1;
    qDebug("No board was found");
  }
}

void Ai_Encoder::on_save_ipButton_clicked() {
  curr_ip = ui->selected_ip->text().trimmed();
  // One check at a time; a new press replaces the one under way.
  if (reach_socket_) {
    // Disconnected before abort(), so that nothing the abort emits reaches the handlers of the
    // replaced check.
    reach_socket_->disconnect(this);
    reach_socket_->abort();
    reach_socket_->deleteLater();
  }
  reach_socket_ = new QTcpSocket(this);
  QTcpSocket* s = reach_socket_;
  const QString ip = curr_ip;
  // The first of connected, error and timeout ends the check. The lambda compares its own socket
  // with reach_socket_, so an event of a replaced check changes nothing. deleteLater() is needed
  // because this can run inside a signal of the very socket it discards.
  auto finish = [this, s, ip](bool ok) {
    if (s != reach_socket_) return;
    reach_timer_.stop();
    reach_timer_.disconnect(this);
    s->disconnect(this);
    s->abort();
    s->deleteLater();
    reach_socket_ = nullptr;
    reachability_done(ip, ok);
  };
  connect(s, &QTcpSocket::connected, this, [finish] { finish(true); });
  connect(s, &QAbstractSocket::errorOccurred, this, [finish](QAbstractSocket::SocketError) { finish(false); });
  // The timer is shared by all checks, so the handler of a replaced one has to go, or handlers
  // would pile up.
  reach_timer_.disconnect(this);
  connect(&reach_timer_, &QTimer::timeout, this, [finish] { finish(false); });
  reach_timer_.start();
  s->connectToHost(ip, (quint16)reach_port_, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

// A failed check leaves board_ip_ alone, so stills still go to the board connected before, if
// there was one.
void Ai_Encoder::reachability_done(const QString& ip, bool reachable) {
  if (reachable) {
    ui->save_ipButton->setStyleSheet("color: green");
    ui->selected_ip->setText(ip);
    board_ip_ = Socket_Str2Addr(ip.toLatin1().constData());
    ui->success_save_stills_label->hide();
  } else {
    qDebug("%s.%d Connection Failed ", __func__, __LINE__);
    qDebug("%s.%d Unable to connect to the board at the specified IP address. ", __func__, __LINE__);
    ui->save_ipButton->setStyleSheet("color: red");
  }
}

void Ai_Encoder::on_brows_PB_clicked() {
  QString dir = QFileDialog::getExistingDirectory(this, "Select Folder", stills_path, QFileDialog::ShowDirsOnly);
  if (!dir.isEmpty()) {
    ui->pathToFile->setText(dir);
    stills_path = dir;
  }
}

void Ai_Encoder::on_save_stills_clicked() {
  if (busy_) return;
  ui->success_save_stills_label->hide();
  if (!ui->pathToFile->text().isEmpty()) stills_path = ui->pathToFile->text();
  // The last worker has posted its result by now, but its thread is still joinable, and assigning
  // to a joinable std::thread terminates the program.
  join_worker();
  // The destination goes to the engine before the board is asked: the
  // still may come in the board's very next packet.
  if (m_corvano && m_corvano->Corvano_set_ai_enc_stills_param && m_VidDisp) {
    QByteArray utf8 = stills_path.toUtf8();
    ai_enc_stills_info_t info{1, utf8.constData()};
    m_corvano->Corvano_set_ai_enc_stills_param(m_VidDisp, save_stills_fidback_callback, this, info);
  }
  busy_ = true;
  ui->save_stills->setEnabled(false);
  // Copied here so that the worker reads neither widgets nor members the GUI thread may change
  // meanwhile.
  const unsigned board = board_ip_;
  const std::string path = stills_path.toUtf8().toStdString();
  worker_ = std::thread([this, board, path] {
    ai_enc_api.setBoard_ip(board);
    still_outcome_t outcome = kNoStreaming;
    ai_enc_params params;
    // Without the board's parameters the mux is unknown: nothing is sent.
    if (ai_enc_api.get_ai_encode_params(&params) == 0 && params.mux < kMuxCount &&
        ai_enc_api.get_streaming_state(params.mux) == 1) {
      // The state is compared with exactly 1, since an unanswered query returns the 4 bytes sent.
      // Here 0 means acknowledged, -1 shares the kNoStreaming outcome, and 523, the request's
      // size, means a refusal or silence.
      int r = ai_enc_api.save_still(AVG_STILLS, path, 100);
      outcome = r == 0 ? kStillAccepted : r == -1 ? kNoStreaming : kStillRefused;
    }
    QMetaObject::invokeMethod(this, [this, outcome] { still_done(outcome); }, Qt::QueuedConnection);
  });
}

void Ai_Encoder::still_done(still_outcome_t outcome) {
  busy_ = false;
  ui->save_stills->setEnabled(true);
  if (outcome == kNoStreaming) {
    ui->no_streaming_lable->show();
    return;
  }
  ui->no_streaming_lable->hide();
  if (outcome == kStillRefused) {
    // A refused or unanswered command brings no still.
    save_stills_fidback(0);
  }
  // Accepted: the engine reports the written file through the callback.
}

void Ai_Encoder::save_stills_fidback(int success) {
  ui->success_save_stills_label->setText(QString::fromUtf8(success ? kCheck : kCross));
  ui->success_save_stills_label->show();
}
