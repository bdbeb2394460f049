#include "ostrelo/gui/wormhole_view.h"

#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/transfer_view.h"

#include <QJsonObject>

namespace ostrelo {

QString expiry_text(qint64 seconds_remaining) {
    return QStringLiteral("Expires in %1m").arg(seconds_remaining / 60);
}

QString member_item_text(const QJsonObject& member, const QString&) {
    return member.value(QStringLiteral("device_id")).toString();
}

WormholeView::WormholeView(MainPage* page, WormholeController* wh, TransferView* transfers,
                           std::function<QString()> user_fn, std::function<QString()> device_id_fn,
                           QWidget* dialog_parent, QObject* parent)
    : QObject(parent), _page(page), _wh(wh), _transfers(transfers), _user_fn(std::move(user_fn)),
      _device_id_fn(std::move(device_id_fn)), _dialog_parent(dialog_parent) {}

WormholeView::~WormholeView() = default;

void WormholeView::reset() {
    if (_wh->active()) {
        _wh->leave();
    }
}

} // namespace ostrelo
