// A stand-in for Premiere Pro's `premierepro` module, just big enough for the panel's host
// module. It keeps the shapes that matter: getters answer promises, importFiles answers only a
// boolean, lockedAccess and executeTransaction run their callbacks synchronously, and actions
// take effect only when the transaction that holds them commits. Every call is recorded.
"use strict";

function createFakePremiere(options) {
  const opts = options || {};
  const calls = [];
  const record = (name, args) => calls.push({ name, args: Array.from(args) });
  let locked = false;
  let inTransaction = false;

  class TickTime {
    constructor(seconds) {
      this.seconds = seconds;
      this.ticks = String(Math.round(seconds * 254016000000));
    }
    static createWithSeconds(seconds) {
      record("TickTime.createWithSeconds", arguments);
      return new TickTime(seconds);
    }
  }

  class ProjectItem {
    constructor(name) {
      this.name = name;
    }
  }

  class Marker {
    constructor(name, type, start, duration, comments) {
      Object.assign(this, { name, type, start, duration, comments });
    }
  }

  class Markers {
    constructor(owner) {
      this.owner = owner;
      this.list = [];
    }
    static async getMarkers(owner) {
      record("Markers.getMarkers", arguments);
      if (!owner.markers) owner.markers = new Markers(owner);
      return owner.markers;
    }
    createAddMarkerAction(name, type, start, duration, comments) {
      record("Markers.createAddMarkerAction", arguments);
      if (!inTransaction) throw new Error("createAddMarkerAction outside a transaction");
      if (!(start instanceof TickTime) || !(duration instanceof TickTime)) {
        throw new TypeError("marker times must be TickTime");
      }
      return { apply: () => this.list.push(new Marker(name, type, start, duration, comments)) };
    }
    getMarkers() {
      return this.list.slice();
    }
  }

  class ClipProjectItem extends ProjectItem {
    constructor(name, path, fps) {
      super(name);
      this.path = path;
      this.fps = fps;
      this.markers = null;
    }
    static cast(item) {
      return item instanceof ClipProjectItem ? item : null;
    }
    async getMediaFilePath() {
      return this.path;
    }
    async getFootageInterpretation() {
      const fps = this.fps;
      return { getFrameRate: () => fps };
    }
  }

  class FolderItem extends ProjectItem {
    constructor(name) {
      super(name);
      this.children = [];
    }
    static cast(item) {
      return item instanceof FolderItem ? item : null;
    }
    async getItems() {
      return this.children.slice();
    }
    createBinAction(name, makeUnique) {
      record("FolderItem.createBinAction", arguments);
      if (!inTransaction) throw new Error("createBinAction outside a transaction");
      return { apply: () => this.children.push(new FolderItem(name)) };
    }
  }

  class ClipTrackItem {
    constructor(projectItem, inSeconds, outSeconds) {
      this.projectItem = projectItem;
      this.inSeconds = inSeconds;
      this.outSeconds = outSeconds;
    }
    async getProjectItem() {
      return this.projectItem;
    }
    async getInPoint() {
      return new TickTime(this.inSeconds);
    }
    async getOutPoint() {
      return new TickTime(this.outSeconds);
    }
  }

  class VideoClipTrackItem extends ClipTrackItem {}
  class AudioClipTrackItem extends ClipTrackItem {}

  const rootItem = new FolderItem("root");
  const selection = [];
  const importable = opts.importable || (() => true);

  const project = {
    rootItem,
    async getRootItem() {
      return rootItem;
    },
    async getActiveSequence() {
      return {
        async getSelection() {
          return {
            async getTrackItems() {
              return selection.slice();
            },
          };
        },
      };
    },
    // Answers only whether the import worked, like Premiere's own.
    async importFiles(paths, suppressUI, targetBin, asNumberedStills) {
      record("Project.importFiles", arguments);
      if (!(targetBin instanceof FolderItem)) throw new TypeError("target bin must be a FolderItem");
      if (!paths.every(importable)) return false;
      for (const p of paths) targetBin.children.push(new ClipProjectItem(p.split("/").pop(), p, 30));
      return true;
    },
    lockedAccess(fn) {
      record("Project.lockedAccess", arguments);
      locked = true;
      try {
        const r = fn();
        if (r && typeof r.then === "function") throw new Error("lockedAccess callback must be synchronous");
        return r;
      } finally {
        locked = false;
      }
    },
    executeTransaction(fn, undoString) {
      record("Project.executeTransaction", arguments);
      if (!locked) throw new Error("executeTransaction outside lockedAccess");
      const actions = [];
      inTransaction = true;
      try {
        const r = fn({ addAction: (a) => actions.push(a) });
        if (r && typeof r.then === "function") throw new Error("transaction callback must be synchronous");
      } finally {
        inTransaction = false;
      }
      for (const a of actions) a.apply();
      return true;
    },
  };

  const module = {
    TickTime,
    ProjectItem,
    ClipProjectItem,
    FolderItem,
    Markers,
    VideoClipTrackItem,
    AudioClipTrackItem,
    Project: {
      async getActiveProject() {
        record("Project.getActiveProject", arguments);
        return project;
      },
    },
  };

  return {
    module,
    calls,
    project,
    rootItem,
    select(items) {
      selection.length = 0;
      selection.push(...items);
    },
  };
}

module.exports = { createFakePremiere };
