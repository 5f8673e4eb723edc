import QtQuick 2.12

// The recording controls and running time live on the session page; this bar stays empty.
Row {
}
