.pragma library

// The shop's membership levels.

function shopTypeFor(grade) {
    return grade === "2" ? 1 : grade === "3" ? 2 : 0
}
