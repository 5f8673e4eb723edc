// Creates one object of the component at url with the given parent. Components in the resources
// load synchronously, so one that is not ready at once counts as failed: the caller gets null and
// shows nothing.
function create(parent, url) {
    var component = Qt.createComponent(url, Component.PreferSynchronous);
    if (component.status !== Component.Ready) {
        console.warn("Failed to load component: " + component.errorString());
        return null;
    }
    var object = component.createObject(parent);
    if (object === null)
        console.warn("Failed to load component: " + component.errorString());
    return object;
}
