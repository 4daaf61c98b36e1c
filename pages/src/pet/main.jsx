import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from '../client/event.js';
import './main.css';

function PetPage() {
  const [pet, setPet] = useState(null);
  useEffect(() => {
    invoke('my_pet')
      .then(setPet, (e) => {
        console.log('my_pet failed: ' + e);
        setPet('wobbin');
      });
  }, []);
  if (!pet) return <div className="stage" />;
  return (
    <div className="stage">
      <img className="layer" src={`/pets/${pet}/body.png`} alt="" draggable={false} />
      <img className="layer" src={`/pets/${pet}/head1.png`} alt="" draggable={false} />
    </div>
  );
}

createRoot(document.getElementById('root')).render(<PetPage />);
