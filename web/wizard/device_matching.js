/* Device rows and the matching of a stored device against the listed ones. Pure: the
   screens pass the rows and the stored identity in. */
const deviceMatching = (() => {
  const text = (value) => (value === undefined || value === null ? "" : String(value));

  /** {uid, name} of a row or a stored device; the uid may be empty. */
  function deviceIdentityOf(device) {
    const record = device || {};
    return { uid: text(record.uid).trim(), name: text(record.name).trim() };
  }

  const sameName = (a, b) => a !== "" && b !== "" && a.toLowerCase() === b.toLowerCase();

  /** {status: "hit" | "ambiguous" | "notFound", row}: uids decide when the stored device
      has one that some row carries, else names compared without regard to case. */
  function matchDeviceInList(stored, rows) {
    const wanted = deviceIdentityOf(stored);
    const list = Array.isArray(rows) ? rows : [];
    const decide = (found) => found.length === 1 ? { status: "hit", row: found[0] }
      : { status: found.length > 1 ? "ambiguous" : "notFound", row: null };
    if (wanted.uid !== "") {
      const byUid = list.filter((row) => deviceIdentityOf(row).uid === wanted.uid);
      if (byUid.length > 0) return decide(byUid);
    }
    return decide(list.filter((row) => sameName(deviceIdentityOf(row).name, wanted.name)));
  }

  /** Whether row is the stored device, given the list it is in. */
  function isStoredDeviceRow(stored, rows, row) {
    const wanted = deviceIdentityOf(stored);
    const match = matchDeviceInList(stored, rows);
    if (match.status === "hit") return match.row === row || (row && match.row.id !== undefined && match.row.id === row.id);
    const identity = deviceIdentityOf(row);
    if (wanted.uid !== "" && (rows || []).some((other) => deviceIdentityOf(other).uid === wanted.uid)) return identity.uid === wanted.uid;
    return sameName(identity.name, wanted.name);
  }

  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  const byName = (a, b) => collator.compare(text(a.name), text(b.name));

  // A count the native does not know comes as -1: unknown, as a missing one is.
  const channelCount = (value) => (Number.isFinite(Number(value)) && value !== null && value !== "" && Number(value) >= 0
    ? Number(value) : null);

  /** The one-device list: devices with both inputs and outputs, ids defaulting to names, by name. */
  function duplexRows(devices) {
    return (Array.isArray(devices) ? devices : [])
      .filter((d) => d && channelCount(d.inputChannels) !== 0 && channelCount(d.outputChannels) !== 0)
      .map((d) => ({ ...d, id: text(d.id) || text(d.name), name: text(d.name) }))
      .sort(byName);
  }

  /** A two-device list: named rows, ids defaulting to names, by name. */
  function splitRows(devices) {
    return (Array.isArray(devices) ? devices : [])
      .filter((d) => d && text(d.name).trim() !== "")
      .map((d) => ({ ...d, id: text(d.id) || text(d.name), name: text(d.name) }))
      .sort(byName);
  }

  /** The channel line of a one-device card. */
  function duplexChannelText(row) {
    const inputs = channelCount(row.inputChannels);
    const outputs = channelCount(row.outputChannels);
    if (inputs === null && outputs === null) return "Multi-channel audio interface";
    return (inputs || 0) + " in / " + (outputs || 0) + " out";
  }

  /** The channel line of a two-device card; side is "input" or "output". */
  function splitChannelText(row, side) {
    const count = channelCount(row.channels);
    if (count === null) return side === "input" ? "Audio input device" : "Audio output device";
    return count + " " + side + " channel" + (count === 1 ? "" : "s");
  }

  return { deviceIdentityOf, matchDeviceInList, isStoredDeviceRow, duplexRows, splitRows, duplexChannelText, splitChannelText };
})();
