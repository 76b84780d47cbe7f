// The page side of the bridge protocol for the window tests: invoke, listen, and a record of
// what arrived.
(() => {
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  window.addEventListener("sorvanta:reply", (e) => {
    const r = JSON.parse(e.detail);
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value);
    else p.reject(r.error);
  });
  window.addEventListener("sorvanta:event", (e) => {
    const { event, payload } = JSON.parse(e.detail);
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  });
  window.drags = [];
  window.addEventListener("sorvanta:drag", (e) => window.drags.push(JSON.parse(e.detail)));
  window.invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent("sorvanta:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
    });
  window.listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name)?.delete(handler);
  };
  // Runs `fn` and reports {ok, value} or {ok: false, error} with the error untouched.
  window.settle = async (fn) => {
    try {
      return { ok: true, value: await fn() };
    } catch (error) {
      return { ok: false, error };
    }
  };
})();
