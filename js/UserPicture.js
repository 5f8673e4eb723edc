.pragma library

// The address of a user's picture on the service. The id comes from the network and is escaped,
// so that it names one user and can never step into another path or add a query.
function address(apiUrl, userId) {
    if (userId === undefined || userId === null || String(userId).length === 0 || !apiUrl)
        return "";
    return apiUrl + "/users/" + encodeURIComponent(String(userId)) + "/picture";
}
