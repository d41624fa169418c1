// The page automation interface of a browser surface. Installed before the page's own scripts
// in every top-level document; defines one frozen, non-writable global whose `call` answers
// the native side's page methods with JSON values kept well below the evaluation's bound.
(function () {
  "use strict";
  var NAME = "__VEXO_BROWSER_SURFACE__";
  if (Object.prototype.hasOwnProperty.call(globalThis, NAME)) return;

  var MAX_RESULT_JSON_BYTES = 1500000;
  var MAX_QUERY_ALL_JSON_BYTES = 1250000;
  var MAX_SNAPSHOT_HTML_JSON_BYTES = 1000000;
  var MAX_SNAPSHOT_TEXT_JSON_BYTES = 200000;
  var MAX_SNAPSHOT_STORAGE_JSON_BYTES = 64000;
  var MAX_PAGE_METADATA_JSON_BYTES = 64000;
  var MAX_ELEMENT_ATTRIBUTES_JSON_BYTES = 64000;
  var MAX_ELEMENT_CLASSES_JSON_BYTES = 32000;
  var MAX_ELEMENT_TEXT_JSON_BYTES = 128000;
  var MAX_ATTRIBUTES = 64;
  var MAX_CLASSES = 64;
  var MAX_ATTRIBUTE_NAME_BYTES = 1024;
  var MAX_ATTRIBUTE_VALUE_BYTES = 16384;
  var MAX_CLASS_BYTES = 2048;
  var MAX_ID_BYTES = 8192;
  var MAX_QUERY_ALL_ELEMENTS = 500;
  var MAX_STORAGE_KEYS = 512;
  var MAX_CAPTURED_CONTROLS = 5000;
  var MAX_CAPTURED_VALUE_UNITS = 65536;
  var MAX_MISSING_OPTION_BYTES = 1024;
  var MAX_REVISION = Number.MAX_SAFE_INTEGER;

  // Taken now, before page scripts can replace them.
  var stringify = JSON.stringify;
  var encoder = typeof TextEncoder === "function" ? new TextEncoder() : null;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  var getPrototypeOf = Object.getPrototypeOf;

  var state = {
    revision: 0,
    storageRevision: 0,
    tracksChanges: false,
    tracksStorage: false
  };

  function jsonBytes(value) {
    var text = stringify(value);
    if (text === undefined) text = "null";
    return encoder ? encoder.encode(text).length : text.length * 4;
  }

  function cut(value, budget) {
    var text = value === null || value === undefined ? "" : String(value);
    if (jsonBytes(text) <= budget) return text;
    var low = 0;
    var high = text.length;
    while (low < high) {
      var middle = Math.ceil((low + high) / 2);
      if (jsonBytes(text.slice(0, middle)) <= budget) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    return text.slice(0, low);
  }

  function advance(counter) {
    return counter >= MAX_REVISION ? 1 : counter + 1;
  }

  function bumpRevision() {
    state.revision = advance(state.revision);
  }

  function bumpStorage() {
    state.storageRevision = advance(state.storageRevision);
  }

  function isPassword(element) {
    return (
      element instanceof HTMLInputElement &&
      String(element.type).toLowerCase() === "password"
    );
  }

  function isVisible(element) {
    var rect = element.getBoundingClientRect();
    var style = getComputedStyle(element);
    return (
      (rect.width !== 0 || rect.height !== 0) &&
      style.visibility !== "hidden" &&
      style.display !== "none"
    );
  }

  function isDisabled(element) {
    return "disabled" in element && Boolean(element.disabled);
  }

  function attributesOf(element) {
    var out = Object.create(null);
    var total = 2;
    var attributes = element.attributes;
    var count = Math.min(attributes.length, MAX_ATTRIBUTES);
    var password = isPassword(element);
    for (var i = 0; i < count; i++) {
      var attribute = attributes[i];
      if (password && String(attribute.name).toLowerCase() === "value") continue;
      var name = cut(attribute.name, MAX_ATTRIBUTE_NAME_BYTES);
      var value = cut(attribute.value, MAX_ATTRIBUTE_VALUE_BYTES);
      var cost = jsonBytes(name) + jsonBytes(value) + 2;
      if (total + cost > MAX_ELEMENT_ATTRIBUTES_JSON_BYTES) break;
      total += cost;
      out[name] = value;
    }
    return out;
  }

  function classesOf(element) {
    var out = [];
    var total = 2;
    var list = element.classList || [];
    var count = Math.min(list.length, MAX_CLASSES);
    for (var i = 0; i < count; i++) {
      var name = cut(list[i], MAX_CLASS_BYTES);
      var cost = jsonBytes(name) + 1;
      if (total + cost > MAX_ELEMENT_CLASSES_JSON_BYTES) break;
      total += cost;
      out.push(name);
    }
    return out;
  }

  function snapshotOf(element) {
    if (!element) return null;
    var rect = element.getBoundingClientRect();
    var snapshot = {
      tag: String(element.tagName).toLowerCase(),
      id: element.id ? cut(element.id, MAX_ID_BYTES) : null,
      classes: classesOf(element),
      text: cut(String(element.textContent || "").trim(), MAX_ELEMENT_TEXT_JSON_BYTES),
      attributes: attributesOf(element),
      visible: isVisible(element),
      editable:
        Boolean(element.isContentEditable) ||
        ("value" in element && !isDisabled(element) && !element.readOnly),
      rect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height }
    };
    if ("value" in element && !isPassword(element)) {
      snapshot.value = cut(element.value, MAX_ELEMENT_TEXT_JSON_BYTES);
    }
    if ("checked" in element) snapshot.checked = Boolean(element.checked);
    if ("selected" in element) snapshot.selected = Boolean(element.selected);
    if ("disabled" in element) snapshot.disabled = Boolean(element.disabled);
    return snapshot;
  }

  function first(selector) {
    return document.querySelector(selector);
  }

  function storageArea(area) {
    if (area === "local") return window.localStorage;
    if (area === "session") return window.sessionStorage;
    throw new Error("storage area must be 'local' or 'session'");
  }

  function storageObject(storage, budget) {
    var out = Object.create(null);
    var total = 2;
    var count = Math.min(storage.length, MAX_STORAGE_KEYS);
    for (var i = 0; i < count; i++) {
      var key = storage.key(i);
      if (key === null || key === undefined) continue;
      var value = storage.getItem(key);
      if (value === null || value === undefined) value = "";
      var cost = jsonBytes(key) + jsonBytes(value) + 2;
      if (total + cost > budget) break;
      total += cost;
      out[key] = value;
    }
    return out;
  }

  function storageSnapshot(area) {
    try {
      return storageObject(storageArea(area), MAX_SNAPSHOT_STORAGE_JSON_BYTES);
    } catch (error) {
      return {};
    }
  }

  function pageText(budget) {
    var body = document.body;
    if (!body) return "";
    var text = body.innerText;
    if (!text) text = body.textContent || "";
    return cut(text, budget);
  }

  function capturedHtml() {
    var root = document.documentElement;
    if (!root) return "";
    var clone = root.cloneNode(true);
    var query = "input, textarea, select, option, details";
    var live = root.querySelectorAll(query);
    var copies = clone.querySelectorAll(query);
    for (var p = 0; p < copies.length; p++) {
      if (isPassword(copies[p])) copies[p].removeAttribute("value");
    }
    var count = Math.min(live.length, copies.length, MAX_CAPTURED_CONTROLS);
    for (var i = 0; i < count; i++) {
      var element = live[i];
      var copy = copies[i];
      var tag = String(element.tagName).toLowerCase();
      if (tag === "input") {
        if (!isPassword(element)) {
          copy.setAttribute("value", String(element.value).slice(0, MAX_CAPTURED_VALUE_UNITS));
        }
        if (element.checked) {
          copy.setAttribute("checked", "");
        } else {
          copy.removeAttribute("checked");
        }
      } else if (tag === "textarea") {
        copy.textContent = String(element.value).slice(0, MAX_CAPTURED_VALUE_UNITS);
      } else if (tag === "option") {
        if (element.selected) {
          copy.setAttribute("selected", "");
        } else {
          copy.removeAttribute("selected");
        }
      } else if (tag === "details") {
        if (element.open) {
          copy.setAttribute("open", "");
        } else {
          copy.removeAttribute("open");
        }
      }
    }
    return cut(clone.outerHTML, MAX_SNAPSHOT_HTML_JSON_BYTES);
  }

  // Sets a property through the setter of the element's prototype chain, past any setter that
  // page code put on the element itself.
  function nativeSet(element, property, value) {
    var proto = getPrototypeOf(element);
    while (proto) {
      var descriptor = getOwnPropertyDescriptor(proto, property);
      if (descriptor && descriptor.set) {
        descriptor.set.call(element, value);
        return;
      }
      proto = getPrototypeOf(proto);
    }
    element[property] = value;
  }

  function inputAndChange(element) {
    var options = { bubbles: true, composed: true, cancelable: false };
    element.dispatchEvent(new Event("input", options));
    element.dispatchEvent(new Event("change", options));
  }

  function center(element) {
    element.scrollIntoView({ block: "center", inline: "center" });
  }

  function setChecked(selector, wanted) {
    var element = first(selector);
    if (!element || !("checked" in element) || isDisabled(element)) return false;
    if (Boolean(element.checked) === wanted) return true;
    nativeSet(element, "checked", wanted);
    inputAndChange(element);
    return Boolean(element.checked) === wanted;
  }

  function selectOption(selector, values) {
    var element = first(selector);
    if (!element || String(element.tagName).toLowerCase() !== "select" || isDisabled(element)) {
      return null;
    }
    var requested = [];
    for (var i = 0; i < values.length; i++) {
      var text = String(values[i]);
      if (requested.indexOf(text) < 0) requested.push(text);
    }
    if (!element.multiple && requested.length > 1) {
      throw new Error("a single-select control accepts exactly one option value");
    }
    var options = element.options;
    var available = [];
    for (var j = 0; j < options.length; j++) available.push(options[j].value);
    for (var k = 0; k < requested.length; k++) {
      if (available.indexOf(requested[k]) < 0) {
        throw new Error(
          "select option value was not found: " + cut(requested[k], MAX_MISSING_OPTION_BYTES)
        );
      }
    }
    for (var m = 0; m < options.length; m++) {
      options[m].selected = requested.indexOf(options[m].value) >= 0;
    }
    inputAndChange(element);
    var selected = [];
    for (var n = 0; n < options.length; n++) {
      if (options[n].selected) selected.push(options[n].value);
    }
    return selected;
  }

  function hover(selector) {
    var element = first(selector);
    if (!element) return false;
    center(element);
    var rect = element.getBoundingClientRect();
    var init = {
      bubbles: true,
      composed: true,
      clientX: rect.left + rect.width / 2,
      clientY: rect.top + rect.height / 2
    };
    element.dispatchEvent(new MouseEvent("mouseover", init));
    element.dispatchEvent(new MouseEvent("mouseenter", init));
    element.dispatchEvent(new MouseEvent("mousemove", init));
    return true;
  }

  function press(args) {
    var target;
    if (args.selector !== undefined && args.selector !== null) {
      target = first(args.selector);
    } else {
      target = document.activeElement || document.body;
    }
    if (!target || isDisabled(target)) return false;
    if (args.selector !== undefined && args.selector !== null) target.focus();
    var init = {
      key: String(args.key),
      bubbles: true,
      cancelable: true,
      composed: true,
      altKey: Boolean(args.altKey),
      ctrlKey: Boolean(args.ctrlKey),
      metaKey: Boolean(args.metaKey),
      shiftKey: Boolean(args.shiftKey)
    };
    target.dispatchEvent(new KeyboardEvent("keydown", init));
    target.dispatchEvent(new KeyboardEvent("keyup", init));
    return true;
  }

  function trackChanges() {
    if (state.tracksChanges) return;
    state.tracksChanges = true;
    if (typeof MutationObserver === "function") {
      new MutationObserver(bumpRevision).observe(document, {
        attributes: true,
        characterData: true,
        childList: true,
        subtree: true
      });
    }
    ["input", "change", "toggle"].forEach(function (name) {
      document.addEventListener(name, bumpRevision, true);
    });
    ["hashchange", "popstate", "pageshow"].forEach(function (name) {
      window.addEventListener(name, bumpRevision);
    });
    ["pushState", "replaceState"].forEach(function (name) {
      try {
        var previous = history[name];
        defineProperty(history, name, {
          configurable: true,
          writable: true,
          value: function () {
            var result = previous.apply(this, arguments);
            bumpRevision();
            return result;
          }
        });
      } catch (error) {
        // The events above remain the signals.
      }
    });
  }

  function trackStorage() {
    if (state.tracksStorage) return;
    state.tracksStorage = true;
    window.addEventListener("storage", bumpStorage);
    var proto = typeof Storage === "function" ? Storage.prototype : null;
    if (!proto) return;
    ["setItem", "removeItem", "clear"].forEach(function (name) {
      try {
        var descriptor = getOwnPropertyDescriptor(proto, name);
        if (!descriptor || typeof descriptor.value !== "function") return;
        var previous = descriptor.value;
        descriptor.value = function () {
          var result = previous.apply(this, arguments);
          bumpStorage();
          return result;
        };
        defineProperty(proto, name, descriptor);
      } catch (error) {
        // A frozen prototype: the storage event remains.
      }
    });
  }

  function pageState() {
    return {
      url: cut(location.href, MAX_PAGE_METADATA_JSON_BYTES),
      title: cut(document.title, MAX_PAGE_METADATA_JSON_BYTES),
      readyState: document.readyState,
      timeOrigin: performance.timeOrigin
    };
  }

  function snapshot(args) {
    var storage = args.includeStorage === true;
    return {
      schemaVersion: 1,
      capturedAt: new Date().toISOString(),
      page: {
        url: cut(location.href, MAX_PAGE_METADATA_JSON_BYTES),
        title: cut(document.title, MAX_PAGE_METADATA_JSON_BYTES),
        readyState: document.readyState,
        html: capturedHtml(),
        text: pageText(MAX_SNAPSHOT_TEXT_JSON_BYTES)
      },
      storage: {
        local: storage ? storageSnapshot("local") : {},
        session: storage ? storageSnapshot("session") : {}
      }
    };
  }

  function queryAll(selector) {
    var out = [];
    var total = 2;
    var matches = document.querySelectorAll(selector);
    var count = Math.min(matches.length, MAX_QUERY_ALL_ELEMENTS);
    for (var i = 0; i < count; i++) {
      var element = snapshotOf(matches[i]);
      var cost = jsonBytes(element) + (out.length > 0 ? 1 : 0);
      if (total + cost > MAX_QUERY_ALL_JSON_BYTES) break;
      total += cost;
      out.push(element);
    }
    return out;
  }

  function computed(selector, properties) {
    var element = first(selector);
    if (!element) return null;
    var style = getComputedStyle(element);
    var out = Object.create(null);
    var total = 2;
    for (var i = 0; i < properties.length; i++) {
      var name = String(properties[i]);
      var value = cut(style.getPropertyValue(name), MAX_ELEMENT_TEXT_JSON_BYTES);
      var cost = jsonBytes(name) + jsonBytes(value) + 2;
      if (total + cost > MAX_QUERY_ALL_JSON_BYTES) break;
      total += cost;
      out[name] = value;
    }
    return out;
  }

  function address(args) {
    switch (args.plane) {
      case "page":
        switch (args.field) {
          case "url":
            return cut(location.href, MAX_RESULT_JSON_BYTES);
          case "title":
            return cut(document.title, MAX_RESULT_JSON_BYTES);
          case "readyState":
            return document.readyState;
          case "html":
            return capturedHtml();
          case "text":
            return pageText(MAX_RESULT_JSON_BYTES);
          default:
            throw new Error("page address field is not supported");
        }
      case "dom":
        return args.all === true ? queryAll(args.selector) : snapshotOf(first(args.selector));
      case "computed":
        return computed(args.selector, args.properties);
      case "storage": {
        var storage = storageArea(args.area);
        if (Object.prototype.hasOwnProperty.call(args, "key")) {
          var value = storage.getItem(args.key);
          return value === null ? null : cut(value, MAX_RESULT_JSON_BYTES);
        }
        return storageObject(storage, MAX_QUERY_ALL_JSON_BYTES);
      }
      default:
        throw new Error("browser address plane is not supported");
    }
  }

  var methods = {
    snapshot: snapshot,
    address: address,
    click: function (args) {
      var element = first(args.selector);
      if (!element || isDisabled(element)) return false;
      center(element);
      element.click();
      return true;
    },
    focus: function (args) {
      var element = first(args.selector);
      if (!element || isDisabled(element)) return false;
      element.focus();
      return document.activeElement === element;
    },
    scrollIntoView: function (args) {
      var element = first(args.selector);
      if (!element) return false;
      center(element);
      return true;
    },
    fill: function (args) {
      var element = first(args.selector);
      if (!element || !("value" in element) || isDisabled(element) || element.readOnly) {
        return false;
      }
      element.focus();
      nativeSet(element, "value", String(args.value));
      inputAndChange(element);
      return true;
    },
    check: function (args) {
      return setChecked(args.selector, true);
    },
    uncheck: function (args) {
      return setChecked(args.selector, false);
    },
    selectOption: function (args) {
      return selectOption(args.selector, args.values);
    },
    hover: function (args) {
      return hover(args.selector);
    },
    press: press,
    count: function (args) {
      return document.querySelectorAll(args.selector).length;
    },
    isVisible: function (args) {
      var element = first(args.selector);
      return element ? isVisible(element) : false;
    },
    queryState: function (args) {
      var element = first(args.selector);
      return {
        attached: Boolean(element),
        visible: element ? isVisible(element) : false,
        element: snapshotOf(element)
      };
    },
    pageState: pageState,
    revision: function (args) {
      trackChanges();
      if (args.includeStorage === true) trackStorage();
      return {
        value: state.revision,
        storageValue: state.storageRevision,
        tracksStorage: state.tracksStorage
      };
    },
    back: function () {
      history.back();
      return null;
    },
    forward: function () {
      history.forward();
      return null;
    },
    storageSet: function (args) {
      storageArea(args.area).setItem(args.key, String(args.value));
      return null;
    },
    storageRemove: function (args) {
      storageArea(args.area).removeItem(args.key);
      return null;
    }
  };

  function call(method, args) {
    if (args === undefined || args === null) args = {};
    if (!Object.prototype.hasOwnProperty.call(methods, method)) {
      throw new Error("browser automation method is not supported");
    }
    return methods[method](args);
  }

  defineProperty(globalThis, NAME, {
    configurable: false,
    enumerable: false,
    writable: false,
    value: freeze({ call: call })
  });
})();
