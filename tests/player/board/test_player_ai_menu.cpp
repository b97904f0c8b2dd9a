// The main window's "Ai Encoder" entry: one dialog, created on first use,
// listening on the real discovery port, where board_sim announces itself.
#include <QComboBox>

#include "board/ai_encoder.h"
#include "live_peers.h"
#include "player_fixture.h"

namespace {

class AiMenu : public PlayerWindow {};

Ai_Encoder* shown_dialog() {
  Ai_Encoder* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<Ai_Encoder*>(w))
      if (d->isVisible()) found = d;
  return found;
}

TEST_F(AiMenu, EntryShowsOneDialogThatListsTheBoard) {
  use_engine(false);
  open_window();
  action("actionAi_encoder")->trigger();
  Ai_Encoder* dlg = shown_dialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->windowTitle(), "AI Encoder");
  dlg->close();
  action("actionAi_encoder")->trigger();
  EXPECT_EQ(shown_dialog(), dlg);  // kept, not made again

  peers::Proc sim({peers::bin_dir() + "/board_sim", "--no-send", "--board", "127.0.0.120", "--cmd-port",
                   std::to_string(peers::free_udp_port()), "--tcp-port", "0", "--announce-ms", "200"});
  QComboBox* cb = dlg->findChild<QComboBox*>("board_ip_list_cb");
  EXPECT_TRUE(wait_until([&] { return cb->findText("127.0.0.120") >= 0; }, 20000));
}

}  // namespace
