// How the page outside a store sees the store's state: every field read-only, all the way
// down, and the operations callable. Each store module keeps the writable object to itself and
// exports only this view, so a component can change state only through the store's operations;
// the type check (run with the tests) refuses any other write.

type Operation = (...args: never[]) => unknown;

export type ReadOnly<T> = T extends Operation
  ? T
  : T extends object
    ? { readonly [K in keyof T]: ReadOnly<T[K]> }
    : T;
