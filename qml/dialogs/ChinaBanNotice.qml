import QtQuick 2.15
import QtQuick.Controls 2.15

// The service is not offered where the user is.
TipDialog {
    id: chinaBanDia
    objectName: "isChinaBanDia"
    title: "Kind Tips:"
    footer: Item { implicitHeight: 16 }
}
