// The main window's side of the encoder board: the board's address from the
// settings, its stop and resume of its own stream while a recording is
// re-sent, and the "AI Encoder" dialog.
#include "board/ai_encoder.h"
#include "board/board_command.h"
#include "config/jsncfg.h"
#include "mainwindow.h"
#include "socket.h"

uint32_t velmora_board = 0;
int tx_soxket = -1;

namespace {

// The board's start/stop-stream command for mux 0: sync, command 43,
// checksum (sum of the other bytes), data length 2, mux, operation.
constexpr unsigned char kBoardResumeStream[6] = {0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01};
constexpr unsigned char kBoardStopStream[6] = {0xA5, 0x2B, 0xD2, 0x02, 0x00, 0x00};

}  // namespace

int set_streaming_opertion(int op) {
  if (velmora_board == 0) return 0;
  const unsigned char* cmd = op == 1 ? kBoardResumeStream : kBoardStopStream;
  return Socket_SendTo(tx_soxket, cmd, sizeof kBoardStopStream, velmora_board, kBoardCommandPort) == 6 ? 6 : -1;
}

void MainWindow::open_board_link() {
  if (!m_mpCfg->p_board_ip->ip.isEmpty()) {
    velmora_board = Socket_Str2Addr(m_mpCfg->p_board_ip->ip.toLatin1().constData());
    if (tx_soxket < 0) tx_soxket = Socket_UDPSocket();
  }
}

void MainWindow::showAi_encoder() {
  // Created on first use and kept: discovery runs from then on.
  if (!ai_encoderForm) ai_encoderForm = new Ai_Encoder(nullptr);
  ai_encoderForm->show();
  ai_encoderForm->raise();
}
