// Stores are created on first use and live as long as the page. Creating a
// store calls no command; each store loads when its owner asks it to.

const instances = new Map<string, unknown>();
const resetHooks: Array<() => void> = [];

export function defineStore<T>(id: string, create: () => T): () => T {
  return () => {
    if (!instances.has(id)) instances.set(id, create());
    return instances.get(id) as T;
  };
}

// Runs when the stores are dropped (tests), for module state a store set up
// outside itself (the logger's debug flag).
export function onStoresReset(hook: () => void): void {
  resetHooks.push(hook);
}

// Forgets every store, so the next use creates fresh ones (tests).
export function resetStores(): void {
  instances.clear();
  for (const hook of resetHooks) hook();
}
