import { useEffect, useState } from "react";
import { hubApi, toHubError } from "../../shared/hubApi";
import type { HubError, Product } from "../../shared/types";
import { ProductCard } from "./ProductCard";

export interface ProductsViewProps {
  onSessionEnded: () => void;
}

/** "My Products": the account's products, loaded afresh every time the view is shown. */
export function ProductsView({ onSessionEnded }: ProductsViewProps) {
  const [products, setProducts] = useState<Product[] | null>(null);
  const [error, setError] = useState<HubError | null>(null);

  useEffect(() => {
    // Once the view is gone, its answer is nobody's: a late list is not
    // shown and a late expired session does not sign anyone out.
    let alive = true;
    hubApi.listProducts().then(
      (list) => {
        if (!alive) return;
        setProducts(list);
        setError(null);
      },
      (reason) => {
        if (!alive) return;
        const failure = toHubError(reason);
        if (failure.kind === "session_expired") onSessionEnded();
        else setError(failure);
      },
    );
    return () => {
      alive = false;
    };
  }, [onSessionEnded]);

  if (error) {
    return (
      <p className="notice notice-error" role="alert">
        {error.message}
      </p>
    );
  }
  if (!products) return <p className="label">Loading…</p>;
  return (
    <>
      <header className="view-head">
        <h1 className="title">My Products</h1>
      </header>
      {products.length === 0 ? (
        <div className="card">
          <p className="card-title">Nothing here yet.</p>
          <p className="pending">
            If you have just bought something it can take a minute to arrive. If you bought with a different email
            address, use the link in your receipt to attach it to this account.
          </p>
        </div>
      ) : (
        <ul className="covers">
          {products.map((product) => (
            <ProductCard key={product.product_slug} product={product} onSessionEnded={onSessionEnded} />
          ))}
        </ul>
      )}
    </>
  );
}
