"use strict";
// The operator page: logs in, then mirrors the bridge over its WebSocket
// (a snapshot, then each change) and reconnects by itself.
(function () {
  const texts = {
    en: {
      title: "KX507 bridge", langSwitch: "中文", langName: "Switch to Chinese", logout: "Log out",
      loginTitle: "Log in", loginHelp: "The token is the first line of the bridge's http-token-file.",
      token: "Token", login: "Log in", wrongToken: "Wrong token.", tooMany: "Too many attempts: wait a minute.",
      health: "Bridge", switchers: "Switchers", log: "Log (last 200 lines)",
      colId: "Switcher", colLink: "Link", colState: "State", colPath: "Path", colSeen: "Last seen",
      colRate: "Exchanges/min", colError: "Last error",
      online: "online", offline: "offline", pending: "switching…", never: "never",
      secondsAgo: "{n} s ago", minutesAgo: "{n} min ago", hoursAgo: "{n} h ago",
      switchTo: "Switch {id} to {path}",
      broker: "Broker", brokerUp: "connected", brokerDown: "not connected", uptime: "Uptime",
      version: "Version", onlineCount: "Switchers online", ofTotal: "{n} of {m}", dropped: "Dropped log lines",
      live: "live", reconnecting: "reconnecting…",
      sent: "{id}: switch to {path} sent (request {req}).", done: "{id}: switched to {path}.",
      failed: "{id}: not switched: {cause}", refused: "{id}: refused: {cause}",
    },
    zh: {
      title: "KX507 桥接服务", langSwitch: "English", langName: "切换到英文", logout: "退出登录",
      loginTitle: "登录", loginHelp: "令牌是桥接服务 http-token-file 文件的第一行。",
      token: "令牌", login: "登录", wrongToken: "令牌错误。", tooMany: "尝试次数过多，请稍候一分钟。",
      health: "桥接服务", switchers: "切换器", log: "日志（最近 200 行）",
      colId: "切换器", colLink: "连接", colState: "状态", colPath: "通道", colSeen: "最近应答",
      colRate: "每分钟交互", colError: "最近错误",
      online: "在线", offline: "离线", pending: "切换中…", never: "从未",
      secondsAgo: "{n} 秒前", minutesAgo: "{n} 分钟前", hoursAgo: "{n} 小时前",
      switchTo: "将 {id} 切换到 {path}",
      broker: "MQTT 服务器", brokerUp: "已连接", brokerDown: "未连接", uptime: "运行时间",
      version: "版本", onlineCount: "在线切换器", ofTotal: "{n} / {m}", dropped: "丢失的日志行",
      live: "实时", reconnecting: "正在重新连接…",
      sent: "{id}：已发送切换到 {path}（请求 {req}）。", done: "{id}：已切换到 {path}。",
      failed: "{id}：未切换：{cause}", refused: "{id}：被拒绝：{cause}",
    },
  };
  let lang = localStorage.getItem("kx507-lang") ||
    ((navigator.language || "en").toLowerCase().startsWith("zh") ? "zh" : "en");
  const $ = (id) => document.getElementById(id);
  const t = (key, values) => {
    let text = (texts[lang] && texts[lang][key]) || texts.en[key] || key;
    for (const name in values || {}) text = text.split("{" + name + "}").join(values[name]);
    return text;
  };

  const state = { order: [], rows: new Map(), health: null, logLast: 0, lines: [] };
  const watched = new Map(); // request id -> {id, path}
  let socket = null;
  let opened = false;
  let retryMs = 500;
  let retryTimer = 0;

  function applyLanguage() {
    document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
    document.title = t("title");
    document.querySelectorAll("[data-t]").forEach((el) => { el.textContent = t(el.dataset.t); });
    $("lang").setAttribute("aria-label", t("langName"));
    renderAll();
  }

  function ago(ms) {
    if (!ms) return t("never");
    const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 120) return t("secondsAgo", { n: s });
    if (s < 7200) return t("minutesAgo", { n: Math.round(s / 60) });
    return t("hoursAgo", { n: Math.round(s / 3600) });
  }

  function cell(tr, cls) {
    let td = tr.querySelector("td." + cls);
    if (!td) { td = document.createElement("td"); td.className = cls; tr.appendChild(td); }
    return td;
  }

  function renderRow(row) {
    const body = $("switchers").tBodies[0];
    let tr = document.getElementById("row-" + row.id);
    if (!tr) {
      tr = document.createElement("tr");
      tr.id = "row-" + row.id;
      ["id", "link", "state", "path", "seen", "rate", "err"].forEach((c) => cell(tr, c));
      const path = cell(tr, "path");
      for (const p of ["A", "B"]) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = p;
        b.dataset.path = p;
        b.addEventListener("click", () => requestPath(row.id, p));
        path.appendChild(b);
      }
      const mark = document.createElement("span");
      mark.className = "pending";
      mark.setAttribute("role", "status");
      path.appendChild(mark);
      body.appendChild(tr);
    }
    tr.dataset.online = row.online ? "1" : "0";
    tr.dataset.path = row.path || "";
    cell(tr, "id").textContent = row.id;
    cell(tr, "link").textContent = row.link;
    const st = cell(tr, "state");
    st.textContent = "";
    const word = document.createElement("span");
    word.className = row.online ? "on" : "off";
    word.textContent = row.online ? t("online") : t("offline");
    st.appendChild(word);
    if (!row.online && row.cause) {
      const cause = document.createElement("span");
      cause.className = "cause";
      cause.textContent = row.cause;
      st.appendChild(cause);
    }
    tr.querySelectorAll("td.path button").forEach((b) => {
      b.setAttribute("aria-pressed", row.path === b.dataset.path ? "true" : "false");
      b.setAttribute("aria-label", t("switchTo", { id: row.id, path: b.dataset.path }));
      b.disabled = !row.online;
    });
    tr.querySelector(".pending").textContent = row.pending ? t("pending") : "";
    cell(tr, "seen").textContent = ago(row.lastSeen);
    cell(tr, "rate").textContent = row.exchangesPerMinute != null ? String(row.exchangesPerMinute) : "";
    cell(tr, "err").textContent = row.lastError || "";
    for (const r of row.requests || []) {
      const w = watched.get(r.id);
      if (!w || r.state === "pending") continue;
      watched.delete(r.id);
      $("command-state").textContent = r.state === "done"
        ? t("done", { id: row.id, path: r.path }) : t("failed", { id: row.id, cause: r.cause });
    }
  }

  function renderHealth() {
    const h = state.health;
    const dl = $("health");
    dl.textContent = "";
    if (!h) return;
    const up = Math.max(0, Math.round((Date.now() - h.started) / 1000));
    const uptime = Math.floor(up / 86400) + "d " + String(Math.floor(up / 3600) % 24).padStart(2, "0") + ":" +
      String(Math.floor(up / 60) % 60).padStart(2, "0") + ":" + String(up % 60).padStart(2, "0");
    const items = [
      ["broker", h.brokerConnected ? t("brokerUp") : t("brokerDown"), "health-broker"],
      ["onlineCount", t("ofTotal", { n: h.online, m: h.switchers }), "health-online"],
      ["uptime", uptime, "health-uptime"],
      ["version", h.version, "health-version"],
      ["dropped", String(h.droppedLogLines), "health-dropped"],
    ];
    for (const [key, value, id] of items) {
      const div = document.createElement("div");
      const dt = document.createElement("dt");
      dt.textContent = t(key);
      const dd = document.createElement("dd");
      dd.id = id;
      dd.textContent = value;
      div.append(dt, dd);
      dl.appendChild(div);
    }
  }

  function renderLog() {
    const pre = $("log");
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    pre.textContent = state.lines.join("\n");
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  }

  function renderAll() {
    const body = $("switchers").tBodies[0];
    for (const tr of Array.from(body.rows))
      if (!state.rows.has(tr.id.slice(4))) tr.remove();
    for (const id of state.order) renderRow(state.rows.get(id));
    renderHealth();
    renderLog();
  }

  function addLog(log) {
    if (!log) return;
    const fresh = log.lines.slice(Math.max(0, log.lines.length - (log.last - state.logLast)));
    state.lines = state.lines.concat(fresh).slice(-200);
    state.logLast = log.last;
  }

  function onMessage(event) {
    const m = JSON.parse(event.data);
    if (m.type === "snapshot") {
      state.order = m.switchers.map((r) => r.id);
      state.rows = new Map(m.switchers.map((r) => [r.id, r]));
      state.health = m.health;
      state.lines = [];
      state.logLast = m.log.last - m.log.lines.length;
      addLog(m.log);
      renderAll();
      return;
    }
    if (m.health) { state.health = m.health; renderHealth(); }
    for (const id of m.removed || []) {
      state.rows.delete(id);
      state.order = state.order.filter((x) => x !== id);
    }
    if (m.removed) renderAll();
    for (const r of m.switchers || []) {
      if (!state.rows.has(r.id)) state.order.push(r.id);
      state.rows.set(r.id, r);
      renderRow(r);
    }
    if (m.log) { addLog(m.log); renderLog(); }
  }

  function setLinkState(live) {
    const badge = $("link-state");
    badge.textContent = live ? t("live") : t("reconnecting");
    badge.classList.toggle("down", !live);
    badge.dataset.live = live ? "1" : "0";
  }

  function connect() {
    clearTimeout(retryTimer);
    opened = false;
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + "/api/v1/ws");
    socket.onopen = () => { opened = true; retryMs = 500; setLinkState(true); };
    socket.onmessage = onMessage;
    socket.onclose = () => {
      setLinkState(false);
      socket = null;
      // Refused at the handshake: perhaps the session ended.
      if (!opened) {
        fetch("/api/v1/health", { credentials: "same-origin" }).then((r) => {
          if (r.status === 401) showLogin(); else retry();
        }, retry);
        return;
      }
      retry();
    };
  }

  function retry() {
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  }

  function showLogin() {
    if (socket) { socket.onclose = null; socket.close(); socket = null; }
    $("board").hidden = true;
    $("logout").hidden = true;
    $("login").hidden = false;
    $("token").focus();
  }

  function showBoard() {
    $("login").hidden = true;
    $("board").hidden = false;
    $("logout").hidden = false;
    connect();
  }

  function requestPath(id, path) {
    fetch("/api/v1/switchers/" + encodeURIComponent(id) + "/path", {
      method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: path }),
    }).then((r) => r.json().then((body) => {
      if (r.status === 202) {
        watched.set(body.request, { id: id, path: path });
        $("command-state").textContent = t("sent", { id: id, path: path, req: body.request });
      } else if (r.status === 401) {
        showLogin();
      } else {
        $("command-state").textContent = t("refused", { id: id, cause: body.cause || r.status });
      }
    }));
  }

  $("login").addEventListener("submit", (e) => {
    e.preventDefault();
    $("login-error").textContent = "";
    fetch("/login", {
      method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify({ token: $("token").value }),
    }).then((r) => {
      $("token").value = "";
      if (r.ok) showBoard();
      else $("login-error").textContent = r.status === 429 ? t("tooMany") : t("wrongToken");
    });
  });
  $("logout").addEventListener("click", () => {
    fetch("/logout", { method: "POST", credentials: "same-origin" }).then(showLogin);
  });
  $("lang").addEventListener("click", () => {
    lang = lang === "zh" ? "en" : "zh";
    localStorage.setItem("kx507-lang", lang);
    applyLanguage();
  });
  // The relative times move on without the server.
  setInterval(() => {
    for (const id of state.order) {
      const tr = document.getElementById("row-" + id);
      if (tr) cell(tr, "seen").textContent = ago(state.rows.get(id).lastSeen);
    }
  }, 1000);

  applyLanguage();
  setLinkState(false);
  fetch("/api/v1/health", { credentials: "same-origin" }).then((r) => {
    if (r.status === 401) showLogin(); else showBoard();
  }, showLogin);
})();
