import QtQuick 2.15
import QtQuick.Controls 2.15
import "controls"

// Placeholder: this page is not built yet. It shows its title only.
Page {
    background: Rectangle { color: "#FFFFFF" }

    header: TitleBar {
        title: qsTr("优惠口令")
        onBack: {
            stackView.pop()
            if (stackView.width !== windowW)
                stackView.visible = false
        }
    }
}
