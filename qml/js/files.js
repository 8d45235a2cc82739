.pragma library

// Small helpers of the window: local files as URLs, random numbers.

function getRandomNum(min, max) {
    return min + Math.round(Math.random() * (max - min))
}

// A local file as a URL the image elements load.
function localFileUrl(path) {
    return String(path).charAt(0) === "/" ? "file://" + path : "file:///" + path
}
