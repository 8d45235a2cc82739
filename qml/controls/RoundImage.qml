import QtQuick 2.15

// A picture in a circle (an avatar); a grey disc until it has loaded, or
// when it cannot be.
Canvas {
    id: canvas
    property url source
    property color placeholder: "#DDDDDD"

    function sourceReady() {
        return String(source) !== "" && isImageLoaded(source)
    }

    onSourceChanged: {
        if (String(source) !== "")
            loadImage(source)
        requestPaint()
    }
    onImageLoaded: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI)
        ctx.closePath()
        ctx.fillStyle = placeholder
        ctx.fill()
        if (sourceReady()) {
            ctx.save()
            ctx.clip()
            ctx.drawImage(source, 0, 0, width, height)
            ctx.restore()
        }
    }
}
