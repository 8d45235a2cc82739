import QtQuick 2.15
import QtQuick.Controls 2.15

// The "手机版下载" tab: where the clients of the other platforms come from,
// with the download site's address as a QR code.
Page {
    id: downloadPage
    background: Rectangle { color: "#FFFFFF" }

    readonly property string siteAddress: short_url === "" ? ""
                                          : short_url.indexOf("http") >= 0 ? short_url : "http://" + short_url

    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    Text {
        objectName: "downloadTitle"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 24
        text: qsTr("其他平台客户端")
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 16
        color: fontColor
    }

    QRCode {
        id: qr
        objectName: "downloadQr"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 60
        width: 150
        height: 150
        value: downloadPage.siteAddress
    }

    Column {
        x: 40
        y: 226
        width: parent.width - 80
        spacing: 10

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: qsTr("· 澜鹬加速器已经提供在多种手机，PC和Mac上的客户端。以保护您的互联网流量，便捷访问全球网站。")
            font.family: fontConfig
            font.bold: false
            font.pixelSize: 13
            lineHeight: 1.3
            color: "#333333"
        }
        Text {
            objectName: "downloadHint"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.StyledText
            text: qsTr("· 只需打开手机浏览器，在地址栏输入") + "<font color=\"#2F80ED\">" + downloadPage.escaped(short_url)
                  + "</font>" + qsTr("或用手机扫描上方二维码，即可查看我们的官方下载站点，以获取更多信息。")
            font.family: fontConfig
            font.bold: false
            font.pixelSize: 13
            lineHeight: 1.3
            color: "#333333"
        }
    }
}
